#pragma once
// The accessory's bulk endpoint pair, found in the descriptors of its active
// configuration.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace usb_host::endpoints {

inline constexpr std::uint8_t kBulk = 2;
inline constexpr std::uint8_t kDirectionIn = 0x80;
inline constexpr unsigned kMaxBulkPacket = 1024;

struct EndpointModel {
  unsigned max_packet_size = 0;
  std::uint8_t address = 0;        // bit 7 set: IN
  std::uint8_t transfer_type = 0;  // 0 control, 1 isochronous, 2 bulk, 3 interrupt
  bool operator==(const EndpointModel&) const = default;
};

// One alternate setting of one interface, in descriptor order.
struct InterfaceModel {
  std::vector<EndpointModel> endpoints;
  std::uint8_t number = 0;
  std::uint8_t alternate_setting = 0;
  bool operator==(const InterfaceModel&) const = default;
};

struct BulkPair {
  unsigned in_max_packet = 0;
  unsigned out_max_packet = 0;
  std::uint8_t interface = 0;
  std::uint8_t alternate_setting = 0;
  std::uint8_t in_address = 0;
  std::uint8_t out_address = 0;
  bool operator==(const BulkPair&) const = default;
};

// The first setting of the interface with a usable bulk IN and bulk OUT
// endpoint (packet size 1 to 1,024), each the first of its direction.
std::optional<BulkPair> find_bulk_pair(std::span<const InterfaceModel> interfaces, std::uint8_t interface);

}  // namespace usb_host::endpoints
