/*
 * Runs the sinks, the display rectangle and the sink factory against a simulated CoreGraphics and
 * checks the events it recorded in its trace. Most tests build sinks on the fixture's own
 * PointerShare, whose manual clock makes hold times exact, while the factory's sinks use the
 * process-wide share. Failures, permissions and displays are switched through the simulator's
 * control state, which the fixture first sets to two displays. The last two tests go wider: one
 * drives the core's input runner, the other a child process steered by a control file.
 */
#include "macos_host/apple/input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "host_core/input/runner.hpp"
#include "macos_host/apple/testing/apple_test.hpp"
#include "macsim/control.hpp"
#include "macsim/core_graphics_events.hpp"
#include "macsim/hid.hpp"
#include "transport/testing/manual_clock.hpp"
#include "transport/testing/memory.hpp"

namespace macos_host::apple::input {
namespace {

using namespace std::chrono_literals;
using host_core::input::DesktopContact;
using host_core::input::DesktopPen;
using host_core::input::Rect;
using nlohmann::json;
using protocol::input::PenPhase;
using protocol::input::TouchPhase;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// One posted event. The keys in fields are CoreGraphics event field numbers written as strings,
// for example "3" for the mouse button and "18" for the tablet buttons.
struct Posted {
  std::uint32_t type;
  double x, y;
  json fields;
};

// Returns the posts in order, skipping other trace entries. The trace keeps growing within a test,
// so callers that want the effect of one call compare sizes before and after it.
std::vector<Posted> posted() {
  std::vector<Posted> out;
  for (const auto& e : macsim::trace()) {
    if (e.name != "CGEventPost") continue;
    out.push_back(Posted{e.detail["type"].get<std::uint32_t>(), e.detail["x"].get<double>(), e.detail["y"].get<double>(),
                         e.detail["fields"]});
  }
  return out;
}

DesktopContact contact(std::uint32_t id, std::int32_t x, std::int32_t y, bool primary, TouchPhase phase) {
  return DesktopContact{std::nullopt, id, x, y, primary, phase};
}

// Pressure is the device's 16-bit scale, where 65535 comes out as 1.0 in the event. Tilt, rotation
// and the flags keep their defaults unless the test sets them.
DesktopPen pen(PenPhase phase, std::int32_t x, std::int32_t y, std::uint16_t pressure = 0) {
  DesktopPen p;
  p.phase = phase;
  p.x = x;
  p.y = y;
  p.pressure = pressure;
  return p;
}

class InputTest : public testing::AppleTest {
 protected:
  // The base set-up goes first, so the two displays are laid over whatever state it leaves.
  void SetUp() override {
    AppleTest::SetUp();
    two_displays();
  }
  // The main display, and a HiDPI one of 1440 x 900 points to its right.
  void two_displays() {
    // At two pixels a point, 2880 x 1800 gives 1440 x 900 points, and the second display spans x
    // from 1920 to 3359 in global points.
    change([](macsim::Control& c) { c.displays = macsim::parse_displays("1:1920x1080@60;2:2880x1800@60:hidpi").value(); });
  }
  void advance(std::chrono::milliseconds by) { clock_.advance(by); }

  // Must stay declared before share_, which takes its clock from it during construction.
  transport::testing::ManualClock clock_{10'000'000};
  PointerShare share_{clock_.clock()};
};

// Seven samples give seven events: the first hover yields an enter and a move, the next four one
// event each, the first leave one and the repeated leave none.
TEST_F(InputTest, APenStrokeAsTheHidSystemSeesIt) {
  MacInput sink(share_);
  DesktopPen down = pen(PenPhase::Down, 2000, 100, 65535);
  // Angles are in hundredths of a degree here. The events carry tilt scaled to -1..1, so 9000
  // becomes 1.0 and -9000 becomes -1.0, and rotation in degrees, so 18000 becomes 180.0.
  down.tilt_x = 9000;
  down.tilt_y = -9000;
  down.rotation = 18000;
  DesktopPen barrel_move = pen(PenPhase::Move, 2020, 110, 32768);
  barrel_move.barrel = true;
  for (const DesktopPen& p : {pen(PenPhase::Hover, 1990, 90), down, pen(PenPhase::Move, 2010, 105, 40000), barrel_move,
                              pen(PenPhase::Up, 2020, 110), pen(PenPhase::Leave, 2020, 110), pen(PenPhase::Leave, 2020, 110)})
    ASSERT_TRUE(sink.pen(p).ok());
  EXPECT_FALSE(sink.in_proximity());

  const auto all = posted();
  struct Want {
    std::uint32_t type;
    std::int64_t buttons;  // -1: a proximity event
    double x = 0, y = 0;
  };
  // Buttons are a bit sum: 0 while hovering and on the lift, 1 for the tip alone, 3 for tip plus
  // barrel.
  const Want want[] = {
      {kCGEventTabletProximity, -1},
      {kCGEventMouseMoved, 0, 1990, 90},
      {kCGEventLeftMouseDown, 1, 2000, 100},
      {kCGEventLeftMouseDragged, 1, 2010, 105},
      {kCGEventLeftMouseDragged, 3, 2020, 110},
      {kCGEventLeftMouseUp, 0, 2020, 110},
      {kCGEventTabletProximity, -1},
  };
  ASSERT_EQ(all.size(), std::size(want)) << "the second leave posts nothing";
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].type, want[i].type);
    if (want[i].buttons < 0) {
      // Comparing the whole object also proves that a proximity event sets no other field. Only
      // the first event enters; the other proximity event is the leave.
      EXPECT_EQ(all[i].fields, (json{{"38", i == 0 ? 1 : 0}, {"37", 1}})) << "enter or leave, as the pen";
      continue;
    }
    EXPECT_EQ(all[i].x, want[i].x);
    EXPECT_EQ(all[i].y, want[i].y);
    EXPECT_EQ(all[i].fields["7"], 1) << "a tablet point";
    EXPECT_EQ(all[i].fields["18"], want[i].buttons);
    EXPECT_EQ(all[i].fields["3"], 0) << "the left button";
  }
  EXPECT_EQ(all[2].fields["2"], 1.0) << "full-scale pressure";
  EXPECT_EQ(all[2].fields["19"], 1.0);
  EXPECT_EQ(all[2].fields["20"], 1.0);
  EXPECT_EQ(all[2].fields["21"], -1.0);
  EXPECT_EQ(all[2].fields["22"], 180.0);
  EXPECT_EQ(all[1].fields["2"], 0.0);
  // JSON numbers compare by value, so an integer 1 would pass the checks above. The type has to be
  // checked by itself.
  EXPECT_TRUE(all[2].fields["2"].is_number_float()) << "pressures, tilts and rotation are double fields";
}

// The hover gives two events, the enter and the point. Pointer type 3 is in the enter.
TEST_F(InputTest, AnInvertedPenEntersAsTheEraser) {
  MacInput sink(share_);
  DesktopPen p = pen(PenPhase::Hover, 10, 10);
  p.inverted = true;
  p.eraser = true;
  ASSERT_TRUE(sink.pen(p).ok());
  const auto all = posted();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].fields, (json{{"38", 1}, {"37", 3}}));
}

// Each case sends one frame through a new sink and compares the complete list of posts, so an
// extra event fails as surely as a missing one.
TEST_F(InputTest, TouchFramesPostThePrimaryContactOnly) {
  struct Case {
    const char* name;
    std::vector<DesktopContact> frame;
    // Runs after the reset and the display set-up; empty when the case needs no further change.
    std::function<void(macsim::Control&)> setup;
    std::vector<Posted> want;
    // Null when the call must succeed, which includes the frame that posts nothing.
    const char* error;
    std::pair<double, double> cursor;  // where the cursor ends, when something was posted
  };
  // The button number is the only field a touch event has, so this comparison also shows that no
  // tablet data slips in.
  const json left{{"3", 0}};
  const Case cases[] = {
      {"two contacts: the primary one",
       {contact(1, 10, 10, false, TouchPhase::Down), contact(0, 2000, 100, true, TouchPhase::Down)},
       {},
       {{kCGEventLeftMouseDown, 2000, 100, left}},
       nullptr,
       {2000, 100}},
      {"no primary contact: nothing", {contact(0, 2000, 100, false, TouchPhase::Move)}, {}, {}, nullptr, {}},
      {"a move drags", {contact(0, 2001, 101, true, TouchPhase::Move)}, {}, {{kCGEventLeftMouseDragged, 2001, 101, left}}, nullptr, {2001, 101}},
      {"up", {contact(0, 5, 6, true, TouchPhase::Up)}, {}, {{kCGEventLeftMouseUp, 5, 6, left}}, nullptr, {5, 6}},
      {"cancel lifts the button", {contact(0, 5, 6, true, TouchPhase::Cancel)}, {}, {{kCGEventLeftMouseUp, 5, 6, left}}, nullptr, {5, 6}},
      {"at the 32-bit limits the cursor stops at the edge",
       {contact(0, kMax, kMin, true, TouchPhase::Down)},
       {},
       {{kCGEventLeftMouseDown, double(kMax), double(kMin), left}},
       nullptr,
       {3359, 0}},
      {"the other limits", {contact(0, kMin, kMax, true, TouchPhase::Down)}, {}, {{kCGEventLeftMouseDown, double(kMin), double(kMax), left}}, nullptr, {0, 1079}},
      {"creation fails",
       {contact(0, 5, 6, true, TouchPhase::Down)},
       [](macsim::Control& c) { c.input.event_creation_fails = true; },
       {},
       "CoreGraphics could not create a mouse event",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset clears the posts and the creation failure of the case before, and the displays
    // have to be set again after it.
    macsim::control().reset();
    two_displays();
    if (c.setup) change(c.setup);
    // The share outlives the cases and its clock stands still. A case that ends on a Down leaves a
    // hold, and only this sink's destruction at the end of the round lets the next case post.
    MacInput sink(share_);
    EXPECT_EQ(sink.max_touch_contacts(), 1);
    const auto got = sink.touch(7, c.frame);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    } else {
      EXPECT_TRUE(got.ok());
    }
    const auto all = posted();
    ASSERT_EQ(all.size(), c.want.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].type, c.want[i].type);
      EXPECT_EQ(all[i].x, c.want[i].x);
      EXPECT_EQ(all[i].y, c.want[i].y);
      EXPECT_EQ(all[i].fields, c.want[i].fields);
    }
    if (!all.empty()) {
      // The event keeps the coordinates it was given, but the cursor stays on a display. kMax,
      // kMin ends at 3359, 0, as 1920 + 1440 - 1 is the last column, and kMin, kMax ends at 0,
      // 1079, the last row of the main display.
      EXPECT_EQ(macsim::cursor().x, c.cursor.first);
      EXPECT_EQ(macsim::cursor().y, c.cursor.second);
    }
  }
}

// A first hover plans an enter and a point. The enter fails and ends the call, so its text is the
// one returned.
TEST_F(InputTest, PenEventFailuresGiveTheirTexts) {
  change([](macsim::Control& c) { c.input.event_creation_fails = true; });
  MacInput sink(share_);
  auto entered = sink.pen(pen(PenPhase::Hover, 1, 1));
  ASSERT_FALSE(entered.ok());
  EXPECT_EQ(entered.error(), "CoreGraphics could not create an event");
  EXPECT_TRUE(sink.in_proximity()) << "planned as entered, though the event failed";
  // The sink already counts as entered, so this sample goes straight to the point and reaches the
  // other creation call with its own text.
  auto point = sink.pen(pen(PenPhase::Move, 1, 1));
  ASSERT_FALSE(point.ok());
  EXPECT_EQ(point.error(), "CoreGraphics could not create a mouse event");
  EXPECT_TRUE(posted().empty());
}

// Follows a hold over time: the first sink acts at 0 and 1000 ms, the second is refused at 0 and
// 2400 ms and gets the pointer at 2500 ms.
TEST_F(InputTest, ASecondSinkWaitsForTheFirstsStrokeOrItsSilence) {
  MacInput first(share_), second(share_);
  // Holds because no other sink is made between the two.
  EXPECT_EQ(second.sink_id(), first.sink_id() + 1);
  EXPECT_GE(first.sink_id(), 1u);
  // A refused touch also returns ok, so the number of posts is what tells the two outcomes apart.
  const auto touches = [&](MacInput& sink, TouchPhase phase) {
    const std::size_t before = posted().size();
    EXPECT_TRUE(sink.touch(0, {contact(0, 100, 100, true, phase)}).ok());
    return posted().size() > before;
  };
  EXPECT_TRUE(touches(first, TouchPhase::Down));
  EXPECT_FALSE(touches(second, TouchPhase::Down)) << "refused silently";
  advance(1000ms);
  // Restarts the hold: without this move the second sink would be free to act from 1500 ms on.
  EXPECT_TRUE(touches(first, TouchPhase::Move));
  advance(1400ms);
  EXPECT_FALSE(touches(second, TouchPhase::Down)) << "1.4 s after the first's last action";
  // The limit itself counts as free: exactly 1500 ms of silence is enough. The second sink's
  // refused tries did not lengthen the wait.
  advance(100ms);
  EXPECT_TRUE(touches(second, TouchPhase::Down)) << "1.5 s after it";
  // The first sink's stroke never ended, but its hold is gone, so its next move is refused like
  // that of any other sink.
  EXPECT_FALSE(touches(first, TouchPhase::Move));
  EXPECT_TRUE(touches(second, TouchPhase::Up));
  EXPECT_TRUE(touches(first, TouchPhase::Down)) << "the second's up freed the pointer at once";
}

// The clock never moves here, so the hold can end only through the leave and not through silence.
TEST_F(InputTest, APenHoldsThePointerUntilItLeaves) {
  MacInput pen_sink(share_), touch_sink(share_);
  for (PenPhase phase : {PenPhase::Hover, PenPhase::Down, PenPhase::Up}) ASSERT_TRUE(pen_sink.pen(pen(phase, 1, 1)).ok());
  // Both steps of this hover, the enter and the point, are refused, yet the call succeeds.
  ASSERT_TRUE(touch_sink.pen(pen(PenPhase::Hover, 2, 2)).ok());
  EXPECT_TRUE(touch_sink.in_proximity()) << "a refused enter still counts as entered";
  const std::size_t before = posted().size();
  ASSERT_TRUE(touch_sink.touch(0, {contact(0, 5, 5, true, TouchPhase::Down)}).ok());
  EXPECT_EQ(posted().size(), before) << "the lifted pen still holds the pointer";
  ASSERT_TRUE(pen_sink.pen(pen(PenPhase::Leave, 1, 1)).ok());
  ASSERT_TRUE(touch_sink.touch(0, {contact(0, 5, 5, true, TouchPhase::Down)}).ok());
  EXPECT_EQ(posted().size(), before + 2) << "the leave, then the touch";
}

// Asks the share directly with begin actions, which take the hold when they are allowed. Each
// check therefore depends on the ones before it.
TEST_F(InputTest, DroppingTheHolderFreesThePointer) {
  MacInput second(share_);
  {
    MacInput first(share_);
    ASSERT_TRUE(first.touch(0, {contact(0, 1, 1, true, TouchPhase::Down)}).ok());
    EXPECT_FALSE(share_.allows(second.sink_id(), kBegin));
  }
  // The same question was refused a moment ago with the clock at the same time, so only the first
  // sink's destruction can have changed the answer. It also gives the second sink the hold that
  // the fourth must run into.
  EXPECT_TRUE(share_.allows(second.sink_id(), kBegin));
  {
    MacInput third(share_);  // never held: dropping it leaves the second's hold
  }
  MacInput fourth(share_);
  EXPECT_FALSE(share_.allows(fourth.sink_id(), kBegin));
}

// Joins the target rectangle, the posted events and the simulated picture, so a mix-up of points
// with pixels or of one display with the other shows.
TEST_F(InputTest, ADragOnTheHiDpiDisplayLandsInGlobalPointsAndShowsInItsPicture) {
  auto target = DisplayTarget(2).rect();
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(*target, (Rect{1920, 0, 1440, 900})) << "points, not 2880 x 1800 pixels";
  MacInput sink(share_);
  const std::pair<std::int32_t, std::int32_t> path[] = {{2000, 100}, {2100, 150}, {2200, 200}};
  ASSERT_TRUE(sink.touch(0, {contact(0, path[0].first, path[0].second, true, TouchPhase::Down)}).ok());
  // The moves start again at the point of the down, so each of the three points gets a drag event
  // of its own.
  for (const auto& [x, y] : path) ASSERT_TRUE(sink.touch(0, {contact(0, x, y, true, TouchPhase::Move)}).ok());
  ASSERT_TRUE(sink.touch(0, {contact(0, 2200, 200, true, TouchPhase::Up)}).ok());
  EXPECT_EQ(macsim::cursor().x, 2200);
  EXPECT_EQ(macsim::cursor().y, 200);
  const macsim::Framebuffer picture = macsim::framebuffer(2).value();
  for (const auto& [x, y] : path) {
    // Two pixels a point from the display's own origin.
    const std::size_t px = static_cast<std::size_t>(x - 1920) * 2, py = static_cast<std::size_t>(y) * 2;
    // Rows are stride bytes apart and a pixel is four bytes. The first point, 2000, 100, lies at
    // pixel (2000 - 1920) * 2 = 160, 200.
    const std::uint8_t* p = &picture.bgra[py * picture.stride + px * 4];
    EXPECT_EQ((macsim::Colour{p[0], p[1], p[2]}), (macsim::Colour{255, 0, 255})) << x << ", " << y;
  }
  const macsim::Framebuffer main = macsim::framebuffer(1).value();
  // The pixel 280, 200 is where the last point, 2200, 200, would land if 2200 - 1920 were drawn on
  // the main display, which has one pixel a point.
  const std::uint8_t* q = &main.bgra[std::size_t{200} * main.stride + std::size_t{280} * 4];
  EXPECT_NE((macsim::Colour{q[0], q[1], q[2]}), (macsim::Colour{255, 0, 255})) << "nothing landed on the main display";
}

// Needs no simulator state, since the bounds are passed in directly.
TEST(DisplayRect, RoundedHeldAndNoneBelowOnePoint) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    CGRect bounds;
    std::optional<Rect> want;
  };
  // Halves go away from zero: -0.5 gives -1, 2.5 gives 3 and a width of 1.5 gives 2. Values of
  // 1e12 stop at the 32-bit limits, 4294967295 for the unsigned width. The height 0.5000001 would
  // round to 1 but is none, because the size is tested first.
  const Case cases[] = {
      {{{1920, 0}, {1440, 900}}, Rect{1920, 0, 1440, 900}},
      {{{-0.5, 2.5}, {1.5, 0.5000001}}, std::nullopt},
      {{{-0.5, 2.5}, {1.5, 1}}, Rect{-1, 3, 2, 1}},
      {{{-2.4, 1e12}, {1e12, 1}}, Rect{-2, kMax, 4294967295u, 1}},
      {{{-1e12, nan}, {1, 1}}, Rect{kMin, 0, 1, 1}},
      {{{0, 0}, {0, 0}}, std::nullopt},  // a display that is gone
      {{{0, 0}, {1, 0.99}}, std::nullopt},
      {{{0, 0}, {nan, 5}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bounds.origin.x) + " " + ::testing::PrintToString(c.bounds.size.height));
    EXPECT_EQ(rect_from_bounds(c.bounds), c.want);
  }
}

TEST_F(InputTest, TheTargetOfADisplayThatIsGoneIsNone) {
  // The target keeps only the display id, so the same object gives a rectangle now and none once
  // the display is taken away.
  DisplayTarget target(2);
  EXPECT_TRUE(target.rect().has_value());
  change([](macsim::Control& c) { c.displays = macsim::parse_displays("1:1920x1080@60").value(); });
  EXPECT_EQ(target.rect(), std::nullopt);
}

// Checks that the policy, target and log arrive in the session input, then calls its one factory
// with the permission on, off and on again.
TEST_F(InputTest, TheSessionsInputMakesSinksWhileTrusted) {
  auto policy = host_core::input::InputPolicy::create(host_core::input::InputMode::On);
  std::vector<std::string> logged;
  auto input = session_input(policy, 2, [&](std::string_view line) { logged.emplace_back(line); });
  EXPECT_EQ(input.policy, policy);
  ASSERT_NE(input.target, nullptr);
  EXPECT_EQ(input.target->rect(), (Rect{1920, 0, 1440, 900}));
  input.log("a line");
  EXPECT_EQ(logged, std::vector<std::string>{"a line"});

  auto sink = input.sink_factory();
  ASSERT_TRUE(sink.ok());
  EXPECT_EQ((*sink)->max_touch_contacts(), 1);
  // Takes the permission away after a sink was made, to show that an earlier success is not
  // remembered.
  change([](macsim::Control& c) { c.accessibility = false; });
  auto refused = input.sink_factory();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "the Accessibility permission is missing: System Settings > Privacy & Security > Accessibility, allow the "
            "app the host runs in (the terminal, or KIVORA), then restart that app");
  change([](macsim::Control& c) { c.accessibility = true; });
  EXPECT_TRUE(input.sink_factory().ok()) << "asked again on every call";
}

// The core's input runner over this session input: the permission missing
// at first, then granted, and a touch from the device landing on the HiDPI
// display in global points.
TEST_F(InputTest, TheCoresRunnerInjectsOnceThePermissionIsGranted) {
  // Set before the runner exists, so its first attempt at a sink already fails.
  change([](macsim::Control& c) { c.accessibility = false; });
  std::vector<std::string> lines;
  host_core::input::runner::InputRunner runner(session_input(
      host_core::input::InputPolicy::create(host_core::input::InputMode::On), 2,
      [&](std::string_view line) { lines.emplace_back(line); }));
  auto [host, device] = transport::testing::MemoryControl::pair();
  runner.tick(0, *host);
  EXPECT_EQ(runner.sink_kind(), host_core::input::runner::ActiveSink::Kind::None);
  change([](macsim::Control& c) { c.accessibility = true; });
  // The retry is due exactly at this time, and the runner moves from no sink to the platform's
  // sink.
  runner.tick(host_core::input::runner::InputRunner::kFactoryRetryUs, *host);
  EXPECT_EQ(runner.sink_kind(), host_core::input::runner::ActiveSink::Kind::Platform);
  // The exact list shows that the missing permission is logged once, with the sink's own text, and
  // the mapping only after the grant.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "input: cannot inject touch and pen input: the Accessibility permission is missing: System "
                       "Settings > Privacy & Security > Accessibility, allow the app the host runs in (the terminal, "
                       "or KIVORA), then restart that app",
                       "input: the stream maps to the desktop rectangle at (1920, 0), 1440x900 pixels",
                       "input: touch and pen input is on (input mode on)"}));

  // Device coordinates cover the display in 16 bits: 32768, 32768 lands in the middle, 720, 450
  // from its origin, and 65535 on the last column, 1439.
  const auto touch = [&](protocol::input::TouchPhase phase, std::uint16_t x, std::uint16_t y) {
    protocol::input::TouchFrame frame;
    frame.samples.push_back({1, {{0, phase, x, y, 0}}});
    return runner.handle(protocol::control::ControlMessage{frame}, host_core::input::runner::InputRunner::kFactoryRetryUs);
  };
  EXPECT_TRUE(touch(TouchPhase::Down, 32768, 32768));
  EXPECT_TRUE(touch(TouchPhase::Up, 65535, 0));
  const auto all = posted();
  // The lift comes at another place than the down, so the runner first drags there and then lifts.
  ASSERT_EQ(all.size(), 3u) << "down, the move before the lift, up";
  EXPECT_EQ(all[0].type, kCGEventLeftMouseDown);
  EXPECT_EQ(all[0].x, 1920 + 720);
  EXPECT_EQ(all[0].y, 450);
  EXPECT_EQ(all[1].type, kCGEventLeftMouseDragged);
  EXPECT_EQ(all[2].type, kCGEventLeftMouseUp);
  EXPECT_EQ(all[2].x, 1920 + 1439);
  EXPECT_EQ(all[2].y, 0);
  EXPECT_EQ(std::move(runner).finish().stats.sink_errors, 0u);
}

// The permission granted from outside while the program runs: the control
// file, read by a fresh process (the environment is read once per process).
TEST(AccessibilityFromOutside, GrantedDuringASessionTheNextCallGivesASink) {
  // In this style the child runs the test program anew instead of continuing from a fork, so it
  // has not yet read the environment when the control file's path is set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code names the step that went wrong: 3 for a sink made without the permission, 4 when
  // the second read of the file was not seen within 10 s, 5 for a refusal after the grant. Waiting
  // for that second read keeps the last call from running against the old contents.
  EXPECT_EXIT(
      {
        const auto path =
            std::filesystem::temp_directory_path() / ("macos-host-input-" + std::to_string(::getpid()) + ".json");
        const auto done = [&](int code) {
          // Removed by hand because std::exit does not unwind the stack, so no local destructor
          // could do it.
          std::filesystem::remove(path);
          std::exit(code);
        };
        const auto write = [&](const char* text) {
          const auto temp = path.string() + ".new";
          // The temporary stream is destroyed at the end of this statement, which flushes and
          // closes the file before the rename.
          std::ofstream(temp) << text;
          // Renaming swaps in the complete file in one step, so a reader polling the path does not
          // meet a half-written one.
          std::filesystem::rename(temp, path);
        };
        write(R"({"accessibility": false})");
        ::setenv("SIDEWELL_SIM_CONTROL", path.c_str(), 1);
        auto make = sink_maker();
        if (make().ok()) done(3);
        write(R"({"accessibility": true})");
        int reads = 0;
        if (!macsim::wait_for_trace([&](const macsim::TraceEntry& e) { return e.name == "control file read" && ++reads == 2; },
                                    10s))
          done(4);
        done(make().ok() ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace macos_host::apple::input
