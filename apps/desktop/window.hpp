#pragma once
// The window that holds the page: created once (hidden with --background),
// shown and hidden any number of times, never destroyed by the user; the
// application leaves the Dock while it is hidden.
//
// Threads: main thread, but `show_again`'s event, which may be emitted
// from anywhere.

#include <string>

#include "base/result.hpp"
#include "desktop/frame.hpp"

namespace desktop::window {

inline constexpr std::string_view kShownEvent = "sw-shown";

// Sets the activation policy (regular when visible, else accessory), then
// builds the window.
base::Result<void, std::string> create(frame::Frame& frame, bool visible);
// Regular policy, then un-minimise, show and focus the window when it exists.
void show(frame::Frame& frame);
// Hides the window when it exists, then accessory policy.
void hide(frame::Frame& frame);
// `show`, then "sw-shown" to the page with a null payload.
void show_again(frame::Frame& frame);

}  // namespace desktop::window
