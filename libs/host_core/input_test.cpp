/*
 * Checks the arbiter, the dispatcher, the log sink and the runner, with fakes that record calls.
 * Dispatcher tests pass a RecordingSink straight in and compare the calls it received with the
 * state and stats left behind. Runner tests use RunnerFixture, whose factory, target, log and
 * control channel are tied to fixture members. They call tick() before any handle(), because
 * tick() is what makes the sink and reads the rectangle. Time is whatever number a test passes, so
 * nothing waits.
 */
#include <gtest/gtest.h>

#include <deque>

#include "host_core/input.hpp"
#include "host_core/input/arbiter.hpp"
#include "host_core/input/dispatcher.hpp"
#include "host_core/input/log_sink.hpp"
#include "host_core/input/runner.hpp"

namespace host_core::input {
namespace {

using protocol::input::PenPhase;
using protocol::input::TouchPhase;

// Records every call; fails the calls it is told to.
class RecordingSink final : public InputSink {
 public:
  explicit RecordingSink(std::uint8_t max = 10) : max_(max) {}
  std::uint8_t max_touch_contacts() const override { return max_; }
  // Records the call before deciding its result, so refused calls are counted in touches and pens
  // too.
  base::Result<void, std::string> touch(std::uint64_t time_us, const std::vector<DesktopContact>& contacts) override {
    touches.push_back({time_us, contacts});
    if (shared_touches) shared_touches->push_back({time_us, contacts});
    if (fail_touch) return base::Err{std::string("touch refused")};
    return base::ok;
  }
  base::Result<void, std::string> pen(const DesktopPen& pen) override {
    pens.push_back(pen);
    if (fail_pen) return base::Err{std::string("pen refused")};
    return base::ok;
  }
  struct Touch {
    std::uint64_t time_us;
    std::vector<DesktopContact> contacts;
  };
  std::vector<Touch> touches;
  std::vector<DesktopPen> pens;
  bool fail_touch = false;
  bool fail_pen = false;
  // Lets a test read frames after the runner has destroyed the sink that got them.
  std::vector<Touch>* shared_touches = nullptr;  // outlives the sink

 private:
  std::uint8_t max_;
};

protocol::input::TouchFrame frame(std::vector<protocol::input::TouchContact> contacts, std::uint64_t t = 1) {
  return protocol::input::TouchFrame{{protocol::input::TouchSample{t, std::move(contacts)}}};
}
// The last 0 is the size, which the dispatcher turns into no size.
protocol::input::TouchContact finger(std::uint8_t id, TouchPhase phase, std::uint16_t x = 0, std::uint16_t y = 0) {
  return {id, phase, x, y, 0};
}
std::vector<TouchPhase> phases(const RecordingSink::Touch& t) {
  std::vector<TouchPhase> out;
  for (const auto& c : t.contacts) out.push_back(c.phase);
  return out;
}

const Rect kRect{0, 0, 1920, 1080};

TEST(MapAxis, EdgesAndOrigin) {
  EXPECT_EQ(dispatcher::map_axis(65535, 0, 1920), 1919);
  EXPECT_EQ(dispatcher::map_axis(0, 0, 1920), 0);
  // 32768 * 1920 / 65535 is 960.01, cut to 960, then the origin is added.
  EXPECT_EQ(dispatcher::map_axis(32768, 100, 1920), 100 + 960);
  EXPECT_EQ(dispatcher::map_axis(65535, -1920, 0), -1920) << "a zero extent counts as 1";
  EXPECT_EQ(dispatcher::map_axis(65535, 2147483647, 10), 2147483647) << "capped";
}

TEST(Dispatcher, FingersGetLowestFreeIdsWithinTheSinksLimit) {
  RecordingSink one(1);
  dispatcher::InputDispatcher d;
  d.touch(frame({finger(5, TouchPhase::Down)}), kRect, 0, one);
  // The sink takes one contact and finger 5 holds it, so nothing in this frame applies and no call
  // is made.
  d.touch(frame({finger(6, TouchPhase::Down)}), kRect, 0, one);
  EXPECT_EQ(d.stats().ignored, 1u) << "a second finger is one too many for the platform";
  EXPECT_EQ(one.touches.size(), 1u);

  RecordingSink ten(10);
  dispatcher::InputDispatcher e;
  for (std::uint8_t id = 0; id < 3; ++id) e.touch(frame({finger(10 + id, TouchPhase::Down)}), kRect, 0, ten);
  ASSERT_EQ(e.active().size(), 3u);
  EXPECT_TRUE(e.active()[0].primary);
  EXPECT_FALSE(e.active()[1].primary);
  e.touch(frame({finger(10, TouchPhase::Up)}), kRect, 0, ten);
  e.touch(frame({finger(20, TouchPhase::Down)}), kRect, 0, ten);
  EXPECT_EQ(ten.touches.back().contacts.back().id, 0u) << "id 0 is free again";
  // Fingers stay in the order they landed, so the reused 0 comes last.
  EXPECT_EQ((std::vector<std::uint32_t>{e.active()[0].id, e.active()[1].id, e.active()[2].id}),
            (std::vector<std::uint32_t>{1, 2, 0}));
}

TEST(Dispatcher, LiftAtANewPlaceMovesThereFirst) {
  RecordingSink sink;
  dispatcher::InputDispatcher d;
  d.touch(frame({finger(1, TouchPhase::Down, 0, 0)}), kRect, 0, sink);
  // x goes from 0 to 1919, so the one Up becomes two calls, a Move and then the Up, both at time
  // 7.
  d.touch(frame({finger(1, TouchPhase::Up, 65535, 0)}, 7), kRect, 0, sink);
  ASSERT_EQ(sink.touches.size(), 3u);
  EXPECT_EQ(phases(sink.touches[1]), std::vector<TouchPhase>{TouchPhase::Move});
  EXPECT_EQ(sink.touches[1].contacts[0].x, 1919);
  EXPECT_EQ(phases(sink.touches[2]), std::vector<TouchPhase>{TouchPhase::Up});
  EXPECT_EQ(sink.touches[2].time_us, 7u);
  EXPECT_TRUE(d.active().empty());

  d.touch(frame({finger(9, TouchPhase::Move)}), kRect, 0, sink);
  EXPECT_EQ(d.stats().ignored, 1u) << "an unknown finger moving";
  EXPECT_EQ(sink.touches.size(), 3u);
}

TEST(Dispatcher, RateLimitKeepsEndingContacts) {
  RecordingSink sink;
  dispatcher::InputDispatcher d;
  // 300 messages at one instant: a finger goes down, moves, and lifts in the last.
  for (int i = 0; i < 300; ++i) {
    // x grows with i, so the lift at 299 (pixel 8) is away from the last applied move at 199
    // (pixel 5).
    const TouchPhase phase = i == 0 ? TouchPhase::Down : i == 299 ? TouchPhase::Up : TouchPhase::Move;
    // The time stays the same for all 300, so the initial 200 tokens are all there is.
    d.touch(frame({finger(1, phase, static_cast<std::uint16_t>(i), 100)}), kRect, 5'000'000, sink);
  }
  // Counts messages, so the one with the lift is included although its lift was applied.
  EXPECT_EQ(d.stats().rate_limited, 100u);
  // The first 200 in full (down and 199 moves); of the other 100 only the lift.
  ASSERT_EQ(sink.touches.size(), 202u);  // the lift moves to its new place first
  EXPECT_EQ(phases(sink.touches.back()), std::vector<TouchPhase>{TouchPhase::Up});
  EXPECT_TRUE(d.active().empty());
  // 10 ms later ten tokens are back.
  d.touch(frame({finger(1, TouchPhase::Down)}), kRect, 5'010'000, sink);
  EXPECT_EQ(d.stats().rate_limited, 100u);
}

TEST(Dispatcher, PenTable) {
  RecordingSink sink;
  dispatcher::InputDispatcher d;
  const auto pen = [](PenPhase phase, std::uint16_t x, std::uint16_t pressure = 500) {
    protocol::input::PenSample s;
    s.phase = phase;
    s.x = x;
    s.pressure = pressure;
    return protocol::input::PenEvent{{s}};
  };
  // Hover brings the pen into range but not into contact, so the next Down stays a Down.
  d.pen(pen(PenPhase::Move, 0), kRect, 0, sink);  // no Down before it
  ASSERT_EQ(sink.pens.size(), 1u);
  EXPECT_EQ(sink.pens[0].phase, PenPhase::Hover);
  EXPECT_EQ(sink.pens[0].pressure, 0);

  d.pen(pen(PenPhase::Down, 0), kRect, 0, sink);
  d.pen(pen(PenPhase::Down, 0, 600), kRect, 0, sink);  // already in contact
  EXPECT_EQ(sink.pens[1].phase, PenPhase::Down);
  EXPECT_EQ(sink.pens[2].phase, PenPhase::Move);
  EXPECT_EQ(sink.pens[2].pressure, 600);

  sink.pens.clear();
  // One Leave while touching at another place expands to Move, Up and Leave, in that order.
  d.pen(pen(PenPhase::Leave, 65535, 0), kRect, 0, sink);  // while in contact, somewhere new
  ASSERT_EQ(sink.pens.size(), 3u);
  EXPECT_EQ(sink.pens[0].phase, PenPhase::Move);
  EXPECT_EQ(sink.pens[0].pressure, 600) << "the lift's move keeps the last pressure";
  EXPECT_EQ(sink.pens[0].x, 1919);
  EXPECT_EQ(sink.pens[1].phase, PenPhase::Up);
  EXPECT_EQ(sink.pens[2].phase, PenPhase::Leave);
  EXPECT_EQ(sink.pens[2].pressure, 0);

  d.pen(pen(PenPhase::Up, 0), kRect, 0, sink);
  EXPECT_EQ(d.stats().ignored, 1u) << "an Up out of range";
}

TEST(Dispatcher, RefusedLiftRestoresAndMarks) {
  RecordingSink sink;
  dispatcher::InputDispatcher d;
  d.touch(frame({finger(1, TouchPhase::Down)}), kRect, 0, sink);
  sink.fail_touch = true;
  // Lifts where it landed, so no Move comes first and the refused call is the lift itself.
  d.touch(frame({finger(1, TouchPhase::Up)}), kRect, 0, sink);
  EXPECT_EQ(d.active().size(), 1u) << "the finger the sink still holds";
  EXPECT_TRUE(d.take_lift_refused());
  EXPECT_FALSE(d.take_lift_refused());
  EXPECT_EQ(d.stats().sink_errors, 1u);
  EXPECT_EQ(d.stats().first_sink_error, "touch refused");
}

// A control channel that records what is sent.
class RecordingControl final : public transport::control::ControlChannel {
 public:
  base::Result<void, transport::TransportError> send(const protocol::control::ControlMessage& m) override {
    sent.push_back(m);
    return base::ok;
  }
  base::Result<std::optional<protocol::control::ControlMessage>, transport::TransportError> recv(
      std::chrono::microseconds) override {
    return std::optional<protocol::control::ControlMessage>{};
  }
  std::vector<protocol::control::ControlMessage> sent;
};

class SwitchableTarget final : public InputTarget {
 public:
  // Shares the rectangle with the test, which can change or clear it after the target has gone
  // into the runner.
  explicit SwitchableTarget(std::shared_ptr<std::optional<Rect>> rect) : rect_(std::move(rect)) {}
  std::optional<Rect> rect() override { return *rect_; }

 private:
  std::shared_ptr<std::optional<Rect>> rect_;
};

struct RunnerFixture : ::testing::Test {
  // Moves the target and callbacks into the runner while the fixture keeps hold of what they
  // touch: policy, rect and factory_error steer the runner, and the other members show what it
  // did.
  RunnerFixture() {
    SessionInput in;
    in.policy = policy;
    in.sink_factory = [this]() -> base::Result<std::unique_ptr<InputSink>, std::string> {
      ++factory_calls;
      if (factory_error) return base::Err{*factory_error};
      // One contact at most, and fail_touch starts false, so a remade sink accepts again.
      auto sink = std::make_unique<RecordingSink>(1);
      sink->shared_touches = &platform_touches;
      // Valid only while the runner keeps this sink; a mode switch or a refused lift destroys it.
      platform = sink.get();
      return std::unique_ptr<InputSink>(std::move(sink));
    };
    in.target = std::make_unique<SwitchableTarget>(rect);
    in.log = [this](std::string_view line) { lines.emplace_back(line); };
    runner = std::make_unique<runner::InputRunner>(std::move(in));
  }
  std::vector<bool> statuses() const {
    std::vector<bool> out;
    // std::get throws on another message type, so this also checks that nothing but statuses was
    // sent.
    for (const auto& m : control.sent) out.push_back(std::get<protocol::control::InputStatus>(m).on);
    return out;
  }

  std::shared_ptr<InputPolicy> policy = InputPolicy::create(InputMode::On);
  std::shared_ptr<std::optional<Rect>> rect = std::make_shared<std::optional<Rect>>(kRect);
  std::optional<std::string> factory_error;
  int factory_calls = 0;
  RecordingSink* platform = nullptr;
  std::vector<RecordingSink::Touch> platform_touches;  // from every platform sink
  std::vector<std::string> lines;
  RecordingControl control;
  // Declared last so it is destroyed first, while the members its callbacks point to still exist.
  std::unique_ptr<runner::InputRunner> runner;
};

TEST_F(RunnerFixture, OffFromTheStartIsQuiet) {
  policy->set(InputMode::Off);
  runner->tick(0, control);
  // The first tick reports off to the device, but only the rectangle is logged.
  EXPECT_EQ(statuses(), std::vector<bool>{false});
  EXPECT_EQ(lines, (std::vector<std::string>{"input: the stream maps to the desktop rectangle at (0, 0), 1920x1080 pixels"}));
  // Touch counts as taken even with no sink; Goodbye is not input and is left to the caller.
  EXPECT_TRUE(runner->handle(frame({finger(1, TouchPhase::Down)}), 0));
  EXPECT_FALSE(runner->handle(protocol::control::Goodbye{}, 0));
  EXPECT_EQ(std::move(*runner).finish().ignored_while_off, 1u);
}

TEST_F(RunnerFixture, OnToLogReleasesWithoutANewStatus) {
  runner->tick(0, control);
  ASSERT_NE(platform, nullptr);
  ASSERT_TRUE(runner->handle(frame({finger(1, TouchPhase::Down)}), 0));
  policy->set(InputMode::Log);
  lines.clear();
  runner->tick(50'000, control);
  // The switch destroyed the sink behind `platform`, so the cancel is read from the shared list.
  EXPECT_EQ(phases(platform_touches.back()), std::vector<TouchPhase>{TouchPhase::Cancel});
  EXPECT_EQ(runner->sink_kind(), runner::ActiveSink::Kind::Log);
  EXPECT_EQ(statuses(), std::vector<bool>{true}) << "input stays on";
  EXPECT_TRUE(lines.empty());
  // The cancelled finger is gone from the dispatcher, so the same device id lands anew as #0.
  runner->handle(frame({finger(1, TouchPhase::Down)}), 60'000);
  EXPECT_EQ(lines, (std::vector<std::string>{"input: touch t=1 us, 1 contact: #0 down (0, 0) primary"}));
}

TEST_F(RunnerFixture, VanishedDisplayDropsInput) {
  runner->tick(0, control);
  runner->handle(frame({finger(1, TouchPhase::Down)}), 0);
  rect->reset();
  runner->tick(100'000, control);  // too soon to look again
  EXPECT_EQ(platform->touches.size(), 1u);
  // 250 ms since the check at 0 is just enough for the next one, which cancels the held finger.
  runner->tick(250'000, control);
  EXPECT_EQ(phases(platform->touches.back()), std::vector<TouchPhase>{TouchPhase::Cancel});
  EXPECT_EQ(lines.back(), "input: the streamed monitor is gone; input is dropped");
  // The sink still exists, so this counts as without a target and not as ignored while off.
  runner->handle(frame({finger(1, TouchPhase::Down)}), 300'000);
  EXPECT_EQ(runner->dispatcher().stats().without_target, 1u);
}

TEST_F(RunnerFixture, RefusedLiftRemakesThePlatformSink) {
  runner->tick(0, control);
  runner->handle(frame({finger(1, TouchPhase::Down)}), 0);
  platform->fail_touch = true;
  // Refused inside handle(), which drops the sink before returning; `platform` must not be used
  // until the next tick() makes another.
  runner->handle(frame({finger(1, TouchPhase::Up)}), 10);
  EXPECT_EQ(lines.back(), "input: the platform refused a lift; recreating its input devices");
  EXPECT_EQ(runner->sink_kind(), runner::ActiveSink::Kind::None);
  runner->tick(20, control);
  EXPECT_EQ(factory_calls, 2) << "made again at once: the factory did not fail";
  EXPECT_EQ(runner->sink_kind(), runner::ActiveSink::Kind::Platform);
  // tick() makes the sink before comparing the state, so the device is not told of the gap.
  EXPECT_EQ(statuses(), (std::vector<bool>{true}));

  // The refused finger was forgotten with its sink, so finish() has nothing to release and the
  // count stays 1.
  auto report = std::move(*runner).finish();
  EXPECT_EQ(report.stats.sink_errors, 1u);
  EXPECT_EQ(lines.back(), "input: 1 input calls failed, the first: touch refused");
}

TEST_F(RunnerFixture, FailingFactoryIsRetriedEvery5s) {
  factory_error = "no accessibility permission";
  runner->tick(0, control);
  // One microsecond short of the 5 s retry; the next tick is at exactly 5 s, which is enough.
  runner->tick(4'999'999, control);
  EXPECT_EQ(factory_calls, 1);
  runner->tick(5'000'000, control);
  EXPECT_EQ(factory_calls, 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "input: cannot inject touch and pen input: no accessibility permission"), 1)
      << "the same text is logged once";
  EXPECT_EQ(statuses(), std::vector<bool>{false});
  EXPECT_EQ(std::move(*runner).finish().injector_error, "no accessibility permission");
}

TEST(Describe, Capabilities) {
  using protocol::input::InputCapabilities;
  using protocol::input::PenCapabilities;
  struct Case {
    InputCapabilities caps;
    const char* want;
  };
  // Pen flags run pressure, tilt, hover, eraser, barrel button, rotation. Zero levels drop the
  // number, and a pen with no flags is just "a pen".
  const Case cases[] = {
      {{0, 0, std::nullopt}, "no touch screen, no pen"},
      {{1, 0, PenCapabilities{}}, "1 touch contact, a pen"},
      {{10, 4096, PenCapabilities{true, true, false, false, true, false}},
       "10 touch contacts, a pen with pressure (4096 levels), tilt, barrel button"},
      {{2, 0, PenCapabilities{true, false, true, true, false, true}},
       "2 touch contacts, a pen with pressure, hover, eraser, rotation"},
  };
  for (const auto& c : cases) EXPECT_EQ(runner::describe(c.caps), c.want);
}

TEST(LogSink, PenLine) {
  std::vector<std::string> lines;
  log_sink::LogSink sink([&](std::string_view l) { lines.emplace_back(l); });
  DesktopPen p;
  p.time_us = 9;
  p.x = 3;
  p.y = 4;
  p.pressure = 100;
  p.tilt_x = -5;
  p.phase = PenPhase::Down;
  p.barrel = true;
  p.inverted = true;
  ASSERT_TRUE(sink.pen(p).ok());
  EXPECT_EQ(lines[0], "input: pen down (3, 4) t=9 us, pressure 100, tilt (-5, 0), rotation 0, buttons barrel+inverted");
  // Contact fields run size, id, x, y, primary, phase; the second has no size, so its text leaves
  // it out.
  ASSERT_TRUE(sink.touch(2, {{7u, 0, 1, 2, false, TouchPhase::Move}, {std::nullopt, 1, 5, 6, true, TouchPhase::Up}}).ok());
  EXPECT_EQ(lines[1], "input: touch t=2 us, 2 contacts: #0 move (1, 2) size 7; #1 up (5, 6) primary");
}

TEST(PointerArbiter, HoldsForAnotherSource) {
  using namespace std::chrono_literals;
  arbiter::PointerArbiter a(1500ms);
  const auto t0 = arbiter::PointerArbiter::Clock::time_point{} + 10s;
  EXPECT_TRUE(a.allow(1, 0, t0));
  EXPECT_FALSE(a.allow(2, 0, t0 + 1s));
  // An allowed use restarts the hold, so it now runs from 1 s to 2.5 s.
  EXPECT_TRUE(a.allow(1, 1, t0 + 1s)) << "the owner itself";
  EXPECT_FALSE(a.allow(2, 0, t0 + 2400ms));
  // Exactly 1500 ms is no longer below the hold; at 2400 ms it was 100 ms short.
  EXPECT_TRUE(a.allow(2, 0, t0 + 2500ms)) << "1.5 s after the owner's last use";
  EXPECT_TRUE(a.allow(2, 2, t0 + 2600ms));
  EXPECT_TRUE(a.allow(1, 0, t0 + 2700ms)) << "released";
}

TEST(PointerArbiter, LettingGoFreesOnlyTheHoldersHold) {
  using namespace std::chrono_literals;
  arbiter::PointerArbiter a(1500ms);
  const auto t0 = arbiter::PointerArbiter::Clock::time_point{} + 10s;
  EXPECT_TRUE(a.allow(1, 0, t0));
  a.let_go(2);
  EXPECT_FALSE(a.allow(2, 0, t0 + 1s)) << "another source letting go changes nothing";
  a.let_go(1);
  // Allowed at the same moment it was refused before, so only the let_go() made the difference.
  EXPECT_TRUE(a.allow(2, 0, t0 + 1s));
}

}  // namespace
}  // namespace host_core::input
