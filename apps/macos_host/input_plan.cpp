#include "macos_host/input_plan.hpp"

namespace macos_host::input_plan {

PenPlan PenPlanner::plan(bool& in_proximity, const host_core::input::DesktopPen& pen) {
  PenPlan out;
  if (pen.phase == protocol::input::PenPhase::Leave) {
    if (in_proximity) out.push(PenStep{PenStep::Kind::Leave, false, {}});
    in_proximity = false;
    return out;
  }
  if (!in_proximity) {
    out.push(PenStep{PenStep::Kind::Enter, pen.inverted, {}});
    in_proximity = true;
  }
  PenPoint point;
  point.phase = pen.phase;
  point.barrel = pen.barrel;
  point.x = pen.x;
  point.y = pen.y;
  point.pressure = pen.pressure / 65535.0;
  point.tilt_x = pen.tilt_x / 9000.0;
  point.tilt_y = pen.tilt_y / 9000.0;
  point.rotation = pen.rotation / 100.0;
  out.push(PenStep{PenStep::Kind::Point, false, point});
  return out;
}

}  // namespace macos_host::input_plan
