#pragma once
// The window that holds the page: created once (hidden with --background),
// shown and hidden any number of times, never destroyed by the user; the
// application leaves the Dock while it is hidden.
//
// Threads: main thread, but `show_again`'s event, which may be emitted
// from anywhere.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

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

// How often a pairing code brings the window forward: once per device
// within kEvery, so a device that asks again and again does not take the
// focus each time (its dialog and notification still show each code).
// Any thread.
class ForwardLimit {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kEvery{10};

  // Whether the window may come forward now for `device` ("" for a code
  // that names none); true records it.
  bool allow(std::string_view device, Instant now);

 private:
  std::mutex mutex_;
  std::map<std::string, Instant, std::less<>> last_;  // guarded by mutex_; only those within kEvery
};

}  // namespace desktop::window
