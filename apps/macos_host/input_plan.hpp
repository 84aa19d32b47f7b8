#pragma once
// How one pen sample from the core becomes tablet events on a Mac: whether
// the pen first enters proximity, then the point with its pressure, tilt
// and rotation in the units macOS takes; or, when it leaves, the proximity
// leave. Pure: the caller keeps the proximity flag and posts the steps.

#include <array>
#include <cstddef>
#include <cstdint>

#include "host_core/input.hpp"

namespace macos_host::input_plan {

struct PenPoint {
  protocol::input::PenPhase phase = protocol::input::PenPhase::Hover;  // never Leave
  bool barrel = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  double pressure = 0;  // 0 to 1
  double tilt_x = 0;    // -1 to 1 at -90 to 90 degrees
  double tilt_y = 0;
  double rotation = 0;  // degrees

  friend bool operator==(const PenPoint&, const PenPoint&) = default;
};

struct PenStep {
  enum class Kind : std::uint8_t { Enter, Point, Leave };
  Kind kind = Kind::Point;
  bool inverted = false;  // Enter: the pen's eraser end
  PenPoint point;         // Point

  friend bool operator==(const PenStep&, const PenStep&) = default;
};

// The steps for one sample: at most two.
class PenPlan {
 public:
  void push(const PenStep& step) { steps_[count_++] = step; }
  const PenStep* begin() const { return steps_.data(); }
  const PenStep* end() const { return steps_.data() + count_; }
  std::size_t size() const { return count_; }
  const PenStep& operator[](std::size_t i) const { return steps_[i]; }

 private:
  std::array<PenStep, 2> steps_{};
  std::size_t count_ = 0;
};

class PenPlanner {
 public:
  // Leave: a leave step when the pen was in proximity; it no longer is.
  // Any other phase: an enter step first when it was not in proximity (it
  // now is), then the point. The sample's eraser flag is not used.
  static PenPlan plan(bool& in_proximity, const host_core::input::DesktopPen& pen);
};

}  // namespace macos_host::input_plan
