#include "macos_host/input_plan.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace macos_host::input_plan {
namespace {

using host_core::input::DesktopPen;
using protocol::input::PenPhase;
using Kind = PenStep::Kind;

DesktopPen pen(PenPhase phase, bool inverted = false) {
  DesktopPen p;
  p.x = -7;
  p.y = 2147483647;
  p.phase = phase;
  p.inverted = inverted;
  p.pressure = 65535;
  p.tilt_x = 9000;
  p.tilt_y = -9000;
  p.rotation = 18000;
  return p;
}

TEST(PenPlanner, EntersOnceLeavesOnceAndOtherwisePoints) {
  struct Case {
    const char* name;
    bool in_proximity;
    DesktopPen pen;
    std::vector<Kind> want;
    bool in_proximity_after;
    bool enters_inverted;
  };
  const Case cases[] = {
      {"hover from outside enters first", false, pen(PenPhase::Hover), {Kind::Enter, Kind::Point}, true, false},
      {"inverted enters as the eraser", false, pen(PenPhase::Down, true), {Kind::Enter, Kind::Point}, true, true},
      {"inside: the point only", true, pen(PenPhase::Move), {Kind::Point}, true, false},
      {"up keeps the pen in proximity", true, pen(PenPhase::Up), {Kind::Point}, true, false},
      {"leave", true, pen(PenPhase::Leave), {Kind::Leave}, false, false},
      {"a second leave plans nothing", false, pen(PenPhase::Leave), {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool in = c.in_proximity;
    const PenPlan plan = PenPlanner::plan(in, c.pen);
    std::vector<Kind> kinds;
    for (const PenStep& s : plan) kinds.push_back(s.kind);
    EXPECT_EQ(kinds, c.want);
    EXPECT_EQ(in, c.in_proximity_after);
    if (!kinds.empty() && kinds[0] == Kind::Enter) {
      EXPECT_EQ(plan[0].inverted, c.enters_inverted);
    }
  }
}

TEST(PenPlanner, ThePointInTheUnitsMacOsTakes) {
  struct Case {
    std::uint16_t pressure;
    std::int16_t tilt_x, tilt_y;
    std::uint16_t rotation;
    double want_pressure, want_tilt_x, want_tilt_y, want_rotation;
  };
  const Case cases[] = {
      {65535, 9000, -9000, 18000, 1.0, 1.0, -1.0, 180.0},
      {0, 0, 0, 0, 0.0, 0.0, 0.0, 0.0},
      {32768, -4500, 32767, 65535, 32768 / 65535.0, -0.5, 32767 / 9000.0, 655.35},
  };
  for (const Case& c : cases) {
    DesktopPen p = pen(PenPhase::Move);
    p.pressure = c.pressure;
    p.tilt_x = c.tilt_x;
    p.tilt_y = c.tilt_y;
    p.rotation = c.rotation;
    p.barrel = true;
    p.eraser = true;  // not used
    bool in = true;
    const PenPlan plan = PenPlanner::plan(in, p);
    ASSERT_EQ(plan.size(), 1u);
    const PenPoint want{PenPhase::Move, true, -7, 2147483647, c.want_pressure, c.want_tilt_x, c.want_tilt_y,
                        c.want_rotation};
    EXPECT_EQ(plan[0].point, want);
  }
}

}  // namespace
}  // namespace macos_host::input_plan
