/*
 * Picks the bulk IN and OUT endpoints to use on one interface, taking the first alternate setting
 * that offers both.
 */
#include "usb_host/endpoints.hpp"

#include <algorithm>

namespace usb_host::endpoints {
namespace {

// The returned pointer points into model, so it is valid only while model lives unchanged; null
// means no match.
const EndpointModel* first_bulk(const InterfaceModel& model, bool in) {
  const auto it = std::find_if(model.endpoints.begin(), model.endpoints.end(), [&](const EndpointModel& e) {
    return e.transfer_type == kBulk && e.max_packet_size >= 1 && e.max_packet_size <= kMaxBulkPacket &&
           ((e.address & kDirectionIn) != 0) == in;
  });
  return it == model.endpoints.end() ? nullptr : &*it;
}

}  // namespace

std::optional<BulkPair> find_bulk_pair(std::span<const InterfaceModel> interfaces, std::uint8_t interface) {
  for (const InterfaceModel& model : interfaces) {
    if (model.number != interface || model.endpoints.empty()) continue;
    const EndpointModel* in = first_bulk(model, true);
    // A setting with one direction only is passed over whole; endpoints of different settings are
    // never paired, as only one setting is active at a time.
    if (!in) continue;
    const EndpointModel* out = first_bulk(model, false);
    if (!out) continue;
    return BulkPair{in->max_packet_size,     out->max_packet_size, model.number,
                    model.alternate_setting, in->address,          out->address};
  }
  return std::nullopt;
}

}  // namespace usb_host::endpoints
