#pragma once
// What the user is told on standard error when the application cannot start.

#include <string>
#include <string_view>

namespace desktop::startup_message {

inline constexpr std::string_view kFixedText =
    "KIVORA could not start. Restart the computer and try again. If it still does not start, run "
    "the KIVORA installer again to repair it.";

// The fixed text; with a message that is not only white space, the fixed
// text, a blank line and the trimmed message.
std::string text(std::string_view message);

}  // namespace desktop::startup_message
