#pragma once
// Which displays can be captured now, by position or by CoreGraphics id,
// from ScreenCaptureKit's list of shareable displays with each display's
// current mode. Nothing is kept between calls; positions are only meaningful
// for the listing that gave them.
//
// Every call blocks its thread (a listing up to 10 s); none keeps state, so
// any threads may call at once. Nothing here writes a line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "macos_host/apple/ffi.hpp"
#include "macos_host/error.hpp"
#include "macos_host/stream_error.hpp"

namespace macos_host::apple::displays {

using error::HostError;
using stream_error::StreamFailure;

// How long a listing may take.
inline constexpr std::chrono::seconds kListingLimit{10};

struct Display {
  std::size_t index = 0;  // position in the listing, from 0
  std::uint32_t id = 0;   // CoreGraphics display id
  ffi::Object sc_display; // the SCDisplay, one owned reference
  std::uint32_t pixel_width = 0, pixel_height = 0;  // the current mode's, else the point size
  std::uint32_t width = 0, height = 0;              // points, as ScreenCaptureKit reports them
  double refresh_hz = 0;                            // 0 without a current mode
  bool is_main = false;
};

// Connects the process to the window server; the main display's id.
std::uint32_t connect_to_window_server();

// ScreenCaptureKit's shareable content, or why there is none. An answer after
// the limit is dropped when it comes.
base::Result<ffi::Object, StreamFailure> shareable_content();

Display describe(std::size_t position, ffi::Object sc_display, std::uint32_t main_id);

// Every display in ScreenCaptureKit's order. Asks for the Screen Recording
// permission first and fails when it is not granted.
base::Result<std::vector<Display>, HostError> list();
base::Result<Display, HostError> pick(std::size_t position);
// No permission check of its own: ScreenCaptureKit's answer says.
base::Result<Display, StreamFailure> find(std::uint32_t id);
// Tries find until the display is listed, a permission failure, or the limit
// passes (looked at only after a failed try), every 100 ms.
base::Result<Display, StreamFailure> wait_until_listed(std::uint32_t id, std::chrono::nanoseconds limit);

// ScreenCaptureKit's point sizes as 32 bits: negative or too large is 0.
std::uint32_t points_to_u32(long value);
// A mode's pixel size as 32 bits, clamped.
std::uint32_t pixels_to_u32(std::size_t value);

}  // namespace macos_host::apple::displays
