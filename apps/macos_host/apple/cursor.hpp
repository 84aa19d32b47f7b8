#pragma once
// The Mac's cursor as the pointer source of a session whose device draws the
// pointer itself: the cursor's position in the streamed display's pixels,
// sampled every 2 ms at most, and its shape as an RGBA image, read every
// 33 ms and handed out as the same shared image while it does not change.
//
// A CursorSource belongs to its session's pointer thread; the AppKit calls
// of the shape run inside an autorelease pool of their own on that thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "host_core/pointer.hpp"
#include "macsim/core_graphics.hpp"
#include "transport/clock.hpp"

namespace macos_host::apple::cursor {

inline constexpr std::uint64_t kSampleEveryUs = 2'000;
inline constexpr std::uint64_t kPlacementEveryUs = 250'000;
inline constexpr std::uint64_t kShapeEveryUs = 33'000;
inline constexpr std::uint32_t kMaxShapeSide = 4096;

// A display on the desktop: global points and pixels per point.
struct Placement {
  CGPoint origin{0, 0};  // top-left corner
  CGSize size{0, 0};
  double scale = 1;
};

// The display's bounds and the scale of its current mode (its pixel width
// over its point width when that is above 1, else 1).
Placement placement(std::uint32_t display_id);

// The cursor's shape now at `scale` pixels a point: the system cursor (the
// arrow when there is none) drawn at ceil(size x scale) pixels, at most
// 4096 a side, its alpha no longer premultiplied, its hot spot rounded down.
// `kept` itself when the shape cannot be read or has not changed.
host_core::pointer::SharedImage read_shape(double scale, const host_core::pointer::SharedImage& kept);

class CursorSource final : public host_core::pointer::PointerSource {
 public:
  using Sleep = host_core::pointer::SampleCadence::Sleep;

  // `epoch` is the engine's time base, also the clock of the cadence;
  // `sleep` waits on it (tests pass one that moves a driven clock).
  CursorSource(std::uint32_t display_id, transport::clock::MonotonicClock epoch, Sleep sleep = {});

  // The display's pixels when the session started; positions stay in them.
  std::pair<std::uint32_t, std::uint32_t> desktop_size() const override { return desktop_pixels_; }
  std::optional<host_core::pointer::PointerSample> poll(std::chrono::microseconds timeout) override;

 private:
  using VisibleFn = std::uint32_t (*)();

  std::uint32_t display_id_;
  transport::clock::MonotonicClock epoch_;
  Sleep sleep_;
  std::pair<std::uint32_t, std::uint32_t> desktop_pixels_;
  Placement placement_;
  host_core::pointer::SampleCadence cadence_{kSampleEveryUs};
  std::uint64_t next_placement_us_;
  std::optional<std::uint64_t> next_shape_us_;
  VisibleFn is_visible_;  // CGCursorIsVisible, when the process has it
  host_core::pointer::SharedImage shape_;
  std::optional<CGPoint> location_;
};

}  // namespace macos_host::apple::cursor
