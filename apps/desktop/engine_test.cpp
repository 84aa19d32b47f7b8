#include "desktop/engine.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/testing/recording_engine.hpp"

namespace desktop::engine {
namespace {

using namespace std::chrono_literals;
using testing::RecordingEngine;
using Shared = RecordingEngine::Shared;

std::unique_ptr<Engine> engine_of(const std::shared_ptr<Shared>& shared) {
  return std::make_unique<RecordingEngine>(shared);
}

// Holds until `slot` has a thread waiting in take.
void until_waiting(const EngineSlot& slot) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (slot.waiting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(slot.waiting(), 1);
}

TEST(EngineSlotTest, TakeWaitsForTheStartsOutcome) {
  struct Case {
    const char* name;
    bool installs;  // else the start fails
  };
  for (const Case c : {Case{"install while take waits", true}, Case{"failed while take waits", false}}) {
    EngineSlot slot;
    auto shared = std::make_shared<Shared>();
    Engine* installed = nullptr;
    auto taken = std::async(std::launch::async, [&] { return slot.take(30s); });
    until_waiting(slot);
    if (c.installs) {
      auto engine = engine_of(shared);
      installed = engine.get();
      EXPECT_EQ(slot.install(std::move(engine)), nullptr) << c.name;
    } else {
      slot.failed();
    }
    ASSERT_EQ(taken.wait_for(20s), std::future_status::ready) << c.name;
    EXPECT_EQ(taken.get().get(), installed) << c.name;
    EXPECT_EQ(slot.state(), SlotState::Closed) << c.name;
  }
}

TEST(EngineSlotTest, TakeGivesUpAtItsDeadlineAndClosesTheSlot) {
  EngineSlot slot;
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(slot.take(50ms), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 50ms);
  EXPECT_EQ(slot.state(), SlotState::Closed);
  // The engine that comes up later goes back to its starter.
  auto shared = std::make_shared<Shared>();
  auto late = engine_of(shared);
  Engine* raw = late.get();
  EXPECT_EQ(slot.install(std::move(late)).get(), raw);
}

TEST(EngineSlotTest, Transitions) {
  auto shared = std::make_shared<Shared>();
  struct Case {
    const char* name;
    std::function<void(EngineSlot&)> before;
    SlotState state;
    bool runs_calls;
  };
  const Case cases[] = {
      {"new", [](EngineSlot&) {}, SlotState::Starting, false},
      {"installed", [&](EngineSlot& s) { EXPECT_EQ(s.install(engine_of(shared)), nullptr); }, SlotState::Running,
       true},
      {"failed", [](EngineSlot& s) { s.failed(); }, SlotState::Closed, false},
      {"failed after install changes nothing",
       [&](EngineSlot& s) {
         EXPECT_EQ(s.install(engine_of(shared)), nullptr);
         s.failed();
       },
       SlotState::Running, true},
      {"install after failed hands the engine back",
       [&](EngineSlot& s) {
         s.failed();
         EXPECT_NE(s.install(engine_of(shared)), nullptr);
       },
       SlotState::Closed, false},
      {"a second install hands the engine back",
       [&](EngineSlot& s) {
         EXPECT_EQ(s.install(engine_of(shared)), nullptr);
         EXPECT_NE(s.install(engine_of(shared)), nullptr);
       },
       SlotState::Running, true},
  };
  for (const auto& c : cases) {
    EngineSlot slot;
    c.before(slot);
    EXPECT_EQ(slot.state(), c.state) << c.name;
    bool called = false;
    const auto answer = slot.with([&](Engine& e) {
      called = true;
      return e.connect("connect:net:0000000000000001");
    });
    EXPECT_EQ(called, c.runs_calls) << c.name;
    EXPECT_EQ(answer.has_value(), c.runs_calls) << c.name;
    EXPECT_EQ(slot.log_line("app: x"), c.runs_calls) << c.name;
  }
}

TEST(EngineSlotTest, TakeOfARunningEngineDoesNotWaitAndASecondGivesNothing) {
  EngineSlot slot;
  auto shared = std::make_shared<Shared>();
  ASSERT_EQ(slot.install(engine_of(shared)), nullptr);
  auto engine = slot.take(30s);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(slot.take(30s), nullptr);
  EXPECT_FALSE(slot.with([](Engine& e) { e.refresh(); }).has_value());
  EXPECT_FALSE(slot.log_line("app: after the take"));
  EXPECT_EQ(shared->calls_copy(), std::vector<std::string>{});
}

TEST(EngineSlotTest, ALogLinePassesWhileACableQuestionWaits) {
  EngineSlot slot;
  auto shared = std::make_shared<Shared>();
  shared->cable_waits_for_log = true;
  ASSERT_EQ(slot.install(engine_of(shared)), nullptr);
  // The question holds the slot's lock until a log line reaches the engine.
  auto asked = std::async(std::launch::async, [&] {
    return slot.with([](Engine& e) { return e.cable_target("connect:usb:R58M"); });
  });
  ASSERT_TRUE(shared->wait([&] { return !shared->calls.empty(); }));
  EXPECT_TRUE(slot.log_line("usage: cannot save the queue"));
  ASSERT_EQ(asked.wait_for(20s), std::future_status::ready);
  const auto target = asked.get();
  ASSERT_TRUE(target && *target);
  EXPECT_EQ((*target)->name, "Tab");
  EXPECT_EQ(shared->calls_copy(),
            (std::vector<std::string>{"cable_target connect:usb:R58M", "log usage: cannot save the queue"}));
}

TEST(EngineSlotTest, TakeLetsALineUnderWayFinishAndNoLaterOneReachesTheEngine) {
  // An engine whose log line blocks until told.
  struct SlowLog final : Engine {
    std::promise<void> entered, release;
    std::atomic<int> lines{0};
    bool connect(const std::string&) override { return true; }
    void disconnect() override {}
    bool disconnect_device(const std::string&) override { return true; }
    void refresh() override {}
    std::optional<host_app::devices::CableTarget> cable_target(const std::string&) override { return {}; }
    void allow_input(bool) override {}
    void pair_new_device() override {}
    void cancel_pairing() override {}
    bool forget(const std::string&) override { return true; }
    bool choose_orientation(const std::string&, const std::string&, bool) override { return true; }
    bool set_device_orientation(const std::string&, const std::string&) override { return true; }
    bool turn_device(const std::string&, const std::string&) override { return true; }
    bool set_follow_rotation(const std::string&, bool) override { return true; }
    bool set_nickname(const std::string&, const std::string&) override { return true; }
    bool set_favorite(const std::string&, bool) override { return true; }
    bool set_device_video(const std::string&, const std::string&) override { return true; }
    bool set_device_frame_rate(const std::string&, const std::string&) override { return true; }
    void log_line(std::string_view) override {
      if (lines++ == 0) {
        entered.set_value();
        release.get_future().wait();
      }
    }
    void quit() override {}
  };
  EngineSlot slot;
  auto engine = std::make_unique<SlowLog>();
  SlowLog* raw = engine.get();
  ASSERT_EQ(slot.install(std::move(engine)), nullptr);
  auto logged = std::async(std::launch::async, [&] { return slot.log_line("app: first"); });
  raw->entered.get_future().wait();
  auto taken = std::async(std::launch::async, [&] { return slot.take(30s); });
  // The take cannot hand the engine out while the line is being written.
  EXPECT_EQ(taken.wait_for(100ms), std::future_status::timeout);
  raw->release.set_value();
  EXPECT_TRUE(logged.get());
  auto out = taken.get();
  EXPECT_EQ(out.get(), raw);
  EXPECT_FALSE(slot.log_line("app: second"));
  EXPECT_EQ(raw->lines.load(), 1);
}

TEST(StartFailureStateTest, ShowsTheEngineAsFailedWithTheReason) {
  const auto state = nlohmann::json::parse(start_failure_state("", "KIVORA is already running"));
  EXPECT_EQ(state["hostName"], "");
  EXPECT_EQ(state["engine"]["state"], "failed");
  EXPECT_EQ(state["engine"]["note"], "KIVORA is already running");
  EXPECT_EQ(state["engine"]["line"], "Not ready: KIVORA is already running");
  EXPECT_EQ(state["engine"]["problem"]["kind"], "setupFailed");
  EXPECT_EQ(state["session"]["state"], "idle");
  EXPECT_EQ(state["devices"], nlohmann::json::array());
}

TEST(DemoEngineTest, DescribesEveryCallAndNeverANickname) {
  std::string out;
  DemoEngine demo([&](std::string_view text) { out += text; });
  EXPECT_TRUE(demo.connect("connect:net:00000000000000ff"));
  demo.disconnect();
  EXPECT_TRUE(demo.disconnect_device("forget:k"));
  demo.refresh();
  EXPECT_FALSE(demo.cable_target("connect:usb:X"));
  demo.allow_input(false);
  demo.pair_new_device();
  demo.cancel_pairing();
  EXPECT_TRUE(demo.forget("forget:k"));
  EXPECT_TRUE(demo.choose_orientation("k", "portrait", true));
  EXPECT_TRUE(demo.set_device_orientation("forget:k", "ask"));
  EXPECT_TRUE(demo.turn_device("forget:k", "landscape"));
  EXPECT_TRUE(demo.set_follow_rotation("forget:k", true));
  EXPECT_TRUE(demo.set_nickname("forget:k", "\xc3\x89milie's iPad 12"));  // 16 characters
  EXPECT_TRUE(demo.set_favorite("forget:k", false));
  EXPECT_TRUE(demo.set_device_video("forget:k", "hevc"));
  EXPECT_TRUE(demo.set_device_frame_rate("forget:k", "30"));
  demo.log_line("app: up");
  demo.quit();
  EXPECT_EQ(out,
            "demo: connect connect:net:00000000000000ff\n"
            "demo: disconnect\n"
            "demo: disconnect_device forget:k\n"
            "demo: refresh\n"
            "demo: cable_target connect:usb:X\n"
            "demo: allow_input false\n"
            "demo: pair_new_device\n"
            "demo: cancel_pairing\n"
            "demo: forget forget:k\n"
            "demo: choose_orientation k portrait remember true\n"
            "demo: set_device_orientation forget:k ask\n"
            "demo: turn_device forget:k landscape\n"
            "demo: set_follow_rotation forget:k true\n"
            "demo: set_nickname forget:k (16 characters)\n"
            "demo: set_favorite forget:k false\n"
            "demo: set_device_video forget:k hevc\n"
            "demo: set_device_frame_rate forget:k 30\n"
            "demo: log: app: up\n"
            "demo: quit\n");
}

}  // namespace
}  // namespace desktop::engine
