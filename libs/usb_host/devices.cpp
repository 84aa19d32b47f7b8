/*
 * Decides from listing data alone what a USB device is, and builds the names and label it is shown
 * under. Vendor id, product id and interface classes go through classify, while the ids and the
 * port chain or device id go through listing_identity. Text chosen by the device passes through
 * descriptor_text before device_label joins it. The functions share no mutable state and need no
 * order of calls.
 */
#include "usb_host/devices.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "transport/discovery.hpp"

namespace usb_host::devices {
namespace {

// Must stay in ascending order, since is_android_vendor searches it by halving; an entry out of
// place could be missed.
constexpr std::array<std::uint16_t, 29> kAndroidVendors = {
    0x0414, 0x0482, 0x0489, 0x04DD, 0x04E8, 0x05C6, 0x0B05, 0x0BB4, 0x0E8D, 0x0FCE,
    0x1004, 0x109B, 0x12D1, 0x1782, 0x17EF, 0x18D1, 0x1949, 0x19D2, 0x1EBF, 0x22B8,
    0x22D9, 0x2717, 0x2916, 0x2A45, 0x2A70, 0x2AE5, 0x2D95, 0x2E04, 0x339B,
};

constexpr InterfaceClass kAdbInterface{0xFF, 0x42, 0x01};
constexpr std::uint8_t kStillImageClass = 0x06;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because std::equal takes its length from a alone and would read
// past the end of a shorter b.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::string_view describe(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Accessory: return "in accessory mode";
    case DeviceKind::Android: return "an Android device in normal mode";
    case DeviceKind::Other: return "not an Android device";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "not an Android device";
}

bool is_android_vendor(std::uint16_t vendor_id) {
  return std::binary_search(kAndroidVendors.begin(), kAndroidVendors.end(), vendor_id);
}

DeviceKind classify(std::uint16_t vendor_id, std::uint16_t product_id, std::span<const InterfaceClass> interfaces) {
  // Tested before the ADB rule because 0x2D01 also offers an ADB interface and would otherwise
  // come out as Android.
  if (vendor_id == kAccessoryVendor && (product_id == kAccessoryProduct || product_id == kAccessoryAdbProduct))
    return DeviceKind::Accessory;
  if (std::find(interfaces.begin(), interfaces.end(), kAdbInterface) != interfaces.end()) return DeviceKind::Android;
  const bool still_image = std::any_of(interfaces.begin(), interfaces.end(),
                                       [](const InterfaceClass& i) { return i.class_code == kStillImageClass; });
  // Both halves are needed: cameras of other makers offer still-image interfaces too.
  if (is_android_vendor(vendor_id) && still_image) return DeviceKind::Android;
  return DeviceKind::Other;
}

std::string port_list(std::span<const std::uint8_t> port_chain) {
  return fmt::format("[{}]", fmt::join(port_chain, ", "));
}

ListingIdentity listing_identity(std::uint16_t vendor_id, std::uint16_t product_id, std::string_view bus_id,
                                 std::span<const std::uint8_t> port_chain, std::string_view device_id) {
  if (port_chain.empty()) return {fmt::format("{:04x}:{:04x}#{}", vendor_id, product_id, device_id), std::nullopt};
  std::string location = fmt::format("{}:{}", bus_id, port_list(port_chain));
  // Braced initialisers run left to right, so the identity is formatted from location before
  // location is moved from.
  return {fmt::format("{:04x}:{:04x}@{}", vendor_id, product_id, location), std::move(location)};
}

// The result is a view into the caller's text and lives no longer than it; text of white space
// alone gives an empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string descriptor_text(std::string_view raw) {
  const std::string clean = transport::discovery::sanitize_text(raw);
  // Trimming first keeps leading spaces from using up the 64 bytes; the second trim removes a
  // space the cut may leave at the end.
  const auto kept = base::utf8::cut_at_boundary(base::utf8::trim_white_space(clean), kMaxDescriptorText);
  return std::string(base::utf8::trim_white_space(kept));
}

std::string device_label(const std::optional<std::string>& manufacturer, const std::optional<std::string>& product) {
  const std::string maker = manufacturer ? descriptor_text(*manufacturer) : std::string();
  const std::string model = product ? descriptor_text(*product) : std::string();
  if (maker.empty() && model.empty()) return "USB device";
  // One of the two is empty here, so joining them yields the other without a stray space.
  if (maker.empty() || model.empty()) return maker + model;
  return maker + " " + model;
}

bool same_phone(std::string_view a, std::string_view b) {
  if (equal_ignoring_case(a, b)) return true;
  const auto ai = a.rfind('\\');
  const auto bi = b.rfind('\\');
  if (ai == std::string_view::npos || bi == std::string_view::npos) return false;
  const auto at = a.substr(ai + 1);
  const auto bt = b.substr(bi + 1);
  // Without the empty checks, two paths that end in a backslash would count as one phone.
  return !at.empty() && !bt.empty() && equal_ignoring_case(at, bt);
}

}  // namespace usb_host::devices
