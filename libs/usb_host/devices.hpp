#pragma once
// What a listed USB device is and how the watcher names it, from the listing
// alone: devices that are not Android phones are never opened.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace usb_host::devices {

inline constexpr std::uint16_t kAccessoryVendor = 0x18D1;
inline constexpr std::uint16_t kAccessoryProduct = 0x2D00;
inline constexpr std::uint16_t kAccessoryAdbProduct = 0x2D01;

enum class DeviceKind : std::uint8_t { Accessory, Android, Other };

// The kind as log lines show it ("in accessory mode", ...).
std::string_view describe(DeviceKind kind);

// Class, subclass and protocol of one interface.
struct InterfaceClass {
  std::uint8_t class_code = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  bool operator==(const InterfaceClass&) const = default;
};

// First rule that holds: the accessory ids; an ADB interface (any vendor); an
// Android vendor offering a still-image interface; else Other.
DeviceKind classify(std::uint16_t vendor_id, std::uint16_t product_id, std::span<const InterfaceClass> interfaces);

bool is_android_vendor(std::uint16_t vendor_id);

struct ListingIdentity {
  std::string identity;
  std::optional<std::string> location;  // "{bus}:[ports]", none without a port chain
};

// "vvvv:pppp@bus:[2, 1]" with a port chain, else "vvvv:pppp#device-id". A
// phone and the accessory it becomes differ in identity but share the
// location while they stay on one port.
ListingIdentity listing_identity(std::uint16_t vendor_id, std::uint16_t product_id, std::string_view bus_id,
                                 std::span<const std::uint8_t> port_chain, std::string_view device_id);

// The port chain as a list: "[2, 1]".
std::string port_list(std::span<const std::uint8_t> port_chain);

inline constexpr std::size_t kMaxDescriptorText = 64;

// A string the device chose (manufacturer, product, serial), fit to show or
// to name a stream: invalid UTF-8 replaced, control characters as spaces,
// trimmed and cut to at most 64 bytes at a character boundary.
std::string descriptor_text(std::string_view raw);

// The descriptor texts of manufacturer and product joined by a space,
// whichever is not empty, else "USB device".
std::string device_label(const std::optional<std::string>& manufacturer, const std::optional<std::string>& product);

// Equal ignoring ASCII case, or both hold a backslash and agree (ignoring
// case) on the non-empty part after their last one: a driver instance path
// names a phone by its serial there.
bool same_phone(std::string_view a, std::string_view b);

// White space trimmed from both ends.
std::string_view trim(std::string_view text);

}  // namespace usb_host::devices
