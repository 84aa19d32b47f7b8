#pragma once
// The devices the control loop can reach now, one entry per sighting and link.

#include <cstdint>
#include <optional>
#include <string_view>

namespace host_app::devices {

// How a device is reached; the words are those of the settings file and the
// window.
enum class Link : std::uint8_t { Wifi = 0, Usb = 1, Adb = 2 };

// "wifi", "usb", "adb".
std::string_view link_word(Link link);
// The link of an exact word; none for any other.
std::optional<Link> link_from_word(std::string_view word);

}  // namespace host_app::devices
