#pragma once
// The identifiers the window hands back for devices, checked byte for byte
// before anything is posted: "connect:net:" with 16 hex digits (a device on
// the network by its discovery id), "connect:usb:" with a cable listing
// identity, "forget:" with a paired device's 64 key digits, and those 64
// digits alone (an orientation question). Pure functions; any thread.

#include <optional>
#include <string_view>

#include "host_app/devices.hpp"
#include "protocol/orientation.hpp"

namespace host_app::menu {

// The device a connect id names; none for any other text. The 16 digits
// read as one hexadecimal number, a "+" being allowed (and skipped) in the
// first place only.
std::optional<devices::DeviceKey> parse_connect_id(std::string_view id);

// Exactly 64 hexadecimal digits, either case.
bool is_key_digits(std::string_view text);

// The 64 digits of a "forget:" id, unchanged; none when `id` is not one.
std::optional<std::string_view> forget_key(std::string_view id);

// "landscape" or "portrait"; "ask" and every other word give none.
std::optional<protocol::orientation::Orientation> orientation_of(std::string_view word);

}  // namespace host_app::menu
