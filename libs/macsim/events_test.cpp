#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "macsim/control.hpp"
#include "macsim/core_graphics_events.hpp"
#include "macsim/hid.hpp"
#include "macsim/testing/main_thread.hpp"

namespace macsim {
namespace {

constexpr Colour kMark{255, 0, 255};

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control().reset();
    // The main display, and a HiDPI one of 1440 x 900 points to its right.
    control().change([](Control& c) { c.displays = parse_displays("1:1920x1080@60;2:2880x1800@60:hidpi").value(); });
  }
  void TearDown() override { EXPECT_EQ(testing::leftovers(), ""); }

  static void post(CGEventType type, double x, double y) {
    CGEventRef e = CGEventCreateMouseEvent(nullptr, type, CGPoint{x, y}, kCGMouseButtonLeft);
    ASSERT_NE(e, nullptr);
    CGEventPost(kCGHIDEventTap, e);
    CFRelease(e);
  }
  static std::vector<TraceEntry> posts() {
    std::vector<TraceEntry> out;
    for (const TraceEntry& e : trace())
      if (e.name == "CGEventPost") out.push_back(e);
    return out;
  }
  // The colour of a display's pixel.
  static Colour pixel(std::uint32_t display, std::uint32_t x, std::uint32_t y) {
    const Framebuffer f = framebuffer(display).value();
    const std::uint8_t* p = &f.bgra[std::size_t{y} * f.stride + std::size_t{x} * 4];
    return Colour{p[0], p[1], p[2]};
  }
};

TEST_F(EventsTest, TheCursorStartsAtTheMainDisplaysCentreAndEmptyEventsCarryIt) {
  EXPECT_EQ(cursor().x, 960);
  EXPECT_EQ(cursor().y, 540);
  move_cursor(2000.5, 10.25);
  CGEventRef e = CGEventCreate(nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(CGEventGetType(e), kCGEventNull);
  EXPECT_EQ(CGEventGetLocation(e).x, 2000.5);
  EXPECT_EQ(CGEventGetLocation(e).y, 10.25);
  CFRelease(e);
}

TEST_F(EventsTest, MouseEventsMoveTheCursorAndADragMarksTheDisplayUnderIt) {
  struct Step {
    CGEventType type;
    double x, y;
    bool left_down;
    bool marked;  // the display's pixels at the point show a mark
  };
  // Display 2 starts at x = 1920 and draws two pixels a point.
  const Step steps[] = {
      {kCGEventMouseMoved, 2000, 100, false, false},
      {kCGEventLeftMouseDown, 2010, 110, true, true},
      {kCGEventLeftMouseDragged, 2100, 200, true, true},
      {kCGEventLeftMouseDragged, 100, 50, true, true},  // onto the main display
      {kCGEventLeftMouseUp, 2200, 300, false, false},
      {kCGEventLeftMouseDragged, 2300, 400, false, false},  // no button down: no mark
      {kCGEventTabletProximity, 10, 10, false, false},      // not a mouse event: the cursor stays
  };
  CursorState last = cursor();
  for (const Step& s : steps) {
    SCOPED_TRACE("type " + std::to_string(s.type) + " at " + std::to_string(s.x));
    post(s.type, s.x, s.y);
    const CursorState now = cursor();
    if (s.type == kCGEventTabletProximity) {
      EXPECT_EQ(now.x, last.x);
      EXPECT_EQ(now.y, last.y);
    } else {
      EXPECT_EQ(now.x, s.x);
      EXPECT_EQ(now.y, s.y);
      const bool on_main = s.x < 1920;
      const Colour at = on_main ? pixel(1, static_cast<std::uint32_t>(s.x), static_cast<std::uint32_t>(s.y))
                                : pixel(2, static_cast<std::uint32_t>((s.x - 1920) * 2), static_cast<std::uint32_t>(s.y * 2));
      EXPECT_EQ(at == kMark, s.marked);
    }
    EXPECT_EQ(now.left_down, s.left_down);
    last = now;
  }
  EXPECT_EQ(event_counts().posted, std::size(steps));
}

TEST_F(EventsTest, FarOutsideEveryDisplayTheCursorStopsAtTheNearestEdge) {
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    double x, y, want_x, want_y;
  };
  const Case cases[] = {
      {1919.5, 1079.5, 1919.5, 1079.5},  // inside: kept as it is
      {-1e9, 500, 0, 500},
      {kMax, 500, 3359, 500},
      {kMax, kMin, 3359, 0},
      {kMin, kMax, 0, 1079},
      {kMax, 1000, 3359, 899},   // the HiDPI display's corner is nearer than the main one's edge
      {1925, 950, 1919, 950},    // below the HiDPI display, beside the main one
      {5000, -20, 3359, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
    post(kCGEventMouseMoved, c.x, c.y);
    EXPECT_EQ(cursor().x, c.want_x);
    EXPECT_EQ(cursor().y, c.want_y);
  }
}

TEST_F(EventsTest, ThePostIsTracedWithEveryFieldAndUnknownFieldsAreNoted) {
  CGEventRef e = CGEventCreate(nullptr);
  CGEventSetType(e, kCGEventTabletProximity);
  CGEventSetIntegerValueField(e, kCGTabletProximityEventEnterProximity, 1);
  CGEventSetDoubleValueField(e, kCGTabletEventPointPressure, 0.5);
  CGEventSetIntegerValueField(e, 99, 7);
  EXPECT_EQ(CGEventGetIntegerValueField(e, kCGTabletEventPointPressure), 0) << "a double read as an integer";
  EXPECT_EQ(CGEventGetDoubleValueField(e, 99), 7.0);
  EXPECT_EQ(CGEventGetIntegerValueField(e, kCGTabletEventRotation), 0) << "unset";
  CGEventPost(kCGHIDEventTap, e);
  CFRelease(e);
  const auto all = posts();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].detail["type"], 24);
  EXPECT_EQ(all[0].detail["tap"], 0);
  EXPECT_EQ(all[0].detail["fields"], (nlohmann::json{{"38", 1}, {"19", 0.5}, {"99", 7}}));
  bool noted = false;
  for (const TraceEntry& t : trace())
    if (t.name == "unknown event field" && t.detail["field"] == 99) noted = true;
  EXPECT_TRUE(noted);
}

TEST_F(EventsTest, WithoutAccessibilityPostedEventsAreDroppedAndCounted) {
  control().change([](Control& c) { c.accessibility = false; });
  post(kCGEventLeftMouseDown, 2000, 100);
  EXPECT_EQ(cursor().x, 960) << "the cursor did not move";
  EXPECT_FALSE(cursor().left_down);
  EXPECT_NE(pixel(2, 160, 200), kMark);
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(event_counts().dropped, 1u);
  EXPECT_EQ(event_counts().posted, 0u);

  control().change([](Control& c) { c.accessibility = true; });
  post(kCGEventLeftMouseDown, 2000, 100);
  EXPECT_EQ(cursor().x, 2000);
  EXPECT_EQ(event_counts().posted, 1u);
}

TEST_F(EventsTest, CreationIsRefusedForANonFiniteLocationOrByTheControl) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const CGPoint p : {CGPoint{nan, 0}, CGPoint{0, inf}, CGPoint{-inf, 0}})
    EXPECT_EQ(CGEventCreateMouseEvent(nullptr, kCGEventMouseMoved, p, kCGMouseButtonLeft), nullptr);

  CGEventRef e = CGEventCreate(nullptr);
  CGEventSetLocation(e, CGPoint{nan, 5});
  EXPECT_EQ(CGEventGetLocation(e).x, 960) << "a non-finite location is not taken";
  CFRelease(e);

  control().change([](Control& c) { c.input.event_creation_fails = true; });
  EXPECT_EQ(CGEventCreate(nullptr), nullptr);
  EXPECT_EQ(CGEventCreateMouseEvent(nullptr, kCGEventMouseMoved, CGPoint{1, 1}, kCGMouseButtonLeft), nullptr);
}

TEST_F(EventsTest, CursorVisibilityIsFoundByNameUnlessTheControlHidesTheFunction) {
  struct Case {
    bool visible, function;
  };
  for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(std::to_string(c.visible) + std::to_string(c.function));
    control().change([&](Control& ctl) {
      ctl.input.cursor_visible = c.visible;
      ctl.input.visibility_function = c.function;
    });
    auto* found = reinterpret_cast<boolean_t (*)()>(dlsym(RTLD_DEFAULT, "CGCursorIsVisible"));
    if (!c.function) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found(), c.visible ? 1u : 0u);
    EXPECT_EQ(CGCursorIsVisible(), c.visible ? 1u : 0u) << "a direct call";
  }
}

}  // namespace
}  // namespace macsim
