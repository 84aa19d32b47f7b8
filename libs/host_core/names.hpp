#pragma once
// The name the system shows for a device and files it under (the window,
// notifications, the display pool), made from what the device reports.

#include <optional>
#include <string>
#include <string_view>

namespace host_core::names {

// The user's nickname when one is set (exactly as typed, even when empty),
// else the cleaned reported name.
std::string display_name(const std::optional<std::string>& nickname, std::string_view reported);

// Underscores and control characters become spaces, white space collapses to
// single spaces, a repeated maker word ("Pixel pixel 7") is dropped, and names
// written with underscores ("SAMSUNG_SM_T870") have their all-capital maker
// words put in title case. Zero-width characters (U+200B to U+200F) and the
// bidirectional controls (U+202A to U+202E, U+2066 to U+2069) are dropped.
// Invalid UTF-8 comes out as U+FFFD. For showing only: names on the wire and
// in the keyring stay as the device sent them.
std::string clean_device_name(std::string_view raw);

// "SAMSUNG" -> "Samsung": a word of more than 3 ASCII capitals keeps its first
// letter and lowers the rest; any other word is returned unchanged.
std::string maker_in_title_case(std::string_view word);

}  // namespace host_core::names
