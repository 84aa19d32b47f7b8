#include "host_app/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace host_app::session {
namespace {

using namespace std::chrono_literals;
using problem::Kind;
using std::chrono::milliseconds;
namespace n = notification;

const Instant kT0 = Instant() + 5000s;
const WallTime kWall0 = WallTime(1'700'000'000'000ms);
constexpr std::uint64_t kWall0Ms = 1'700'000'000'000;

// Both clocks move together; a step sets them to its own instant first.
struct ManualClocks {
  Instant mono = kT0;
  WallTime wall = kWall0;
  Clocks clocks() {
    return Clocks{[this] { return mono; }, [this] { return wall; }};
  }
  void at(milliseconds offset) {
    mono = kT0 + offset;
    wall = kWall0 + offset;
  }
};

const StreamInfo kStream{60000, 2048, 1536, protocol::Codec::Hevc};

using Act = std::function<Notifications(Session&, Instant)>;

Act inviting(std::string name) {
  return [=](Session& s, Instant) {
    s.inviting(name);
    return Notifications{};
  };
}
Act answered(std::string name, std::uint8_t answer) {
  return [=](Session& s, Instant now) {
    return s.invite_answered(name, answer, Problem(Kind::Firewall, "Check the firewall."), now);
  };
}
Act waiting(std::string name, Link link, Problem problem) {
  return [=](Session& s, Instant now) {
    s.waiting_for(name, link, problem, now);
    return Notifications{};
  };
}
Act hint(Problem problem) {
  return [=](Session& s, Instant) {
    s.set_wait_hint(problem);
    return Notifications{};
  };
}
Act setup_failed(std::string reason) {
  return [=](Session& s, Instant) {
    s.setup_failed(reason);
    return Notifications{};
  };
}
Act pairing(std::string name, std::string code) {
  return [=](Session& s, Instant now) { return s.pairing_started(name, code, now); };
}
Act wrong(std::string name, std::uint8_t left) {
  return [=](Session& s, Instant) { return s.wrong_code(name, left); };
}
Act starting(std::string name, Link link) {
  return [=](Session& s, Instant now) {
    s.starting_at(name, link, now);
    return Notifications{};
  };
}
Act streaming() {
  return [](Session& s, Instant) { return s.streaming(kStream); };
}
Act ended(std::optional<std::string> detail) {
  return [=](Session& s, Instant now) { return s.ended(detail, now); };
}
Act user_disconnect(bool live) {
  return [=](Session& s, Instant) {
    auto [was_live, notes] = s.user_disconnect();
    EXPECT_EQ(was_live, live) << "user_disconnect's live flag";
    return notes;
  };
}
Act fail(std::string name, Problem problem) {
  return [=](Session& s, Instant) { return s.fail(name, problem); };
}
Act tick() {
  return [](Session& s, Instant now) { return s.tick(now); };
}
Act timed_out(bool expected) {
  return [=](Session& s, Instant) {
    EXPECT_EQ(s.take_start_timed_out(), expected) << "start time-out taken";
    return Notifications{};
  };
}

const Problem* problem_of(const SessionState& state) {
  return std::visit(
      [](const auto& s) -> const Problem* {
        if constexpr (requires { s.problem; }) {
          return &s.problem;
        } else {
          return nullptr;
        }
      },
      state);
}

struct Step {
  milliseconds at;
  Act act;
  Notifications notes;
  std::string_view word;
  std::optional<Problem> problem = {};
  // When given: the state's entered_at and since_unix_ms, as offsets from
  // the start of the script.
  std::optional<milliseconds> entered = {};
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

Problem lost(std::string detail) { return Problem(Kind::Lost, std::move(detail)); }

TEST(SessionTest, EdgesOnExplicitInstants) {
  const Problem prompt(Kind::UsbPrompt, "");
  const Problem installing(Kind::UsbDriverInstalling);
  const Problem firewall(Kind::Firewall, "Check the firewall.");
  const Problem cable_setup(Kind::UsbCableSetup, "hidden by a driver");

  const Script kScripts[] = {
      {"a session that drops and returns over the same link is silent",
       {
           {0ms, starting("Tab", Link::Wifi), {}, "starting", {}, 0ms},
           {1000ms, streaming(), {n::Connected{"Tab", Link::Wifi}}, "streaming", {}, 1000ms},
           {10000ms, ended("connection reset"), {}, "reconnecting", lost("connection reset"), 10000ms},
           {29999ms, tick(), {}, "reconnecting"},
           {29999ms, starting("Tab", Link::Wifi), {}, "starting", {}, 29999ms},
           {30500ms, streaming(), {}, "streaming"},
       }},
      {"returning over another link switches",
       {
           {0ms, starting("Tab", Link::Wifi), {}, "starting"},
           {1000ms, streaming(), {n::Connected{"Tab", Link::Wifi}}, "streaming"},
           {2000ms, ended("cable in"), {}, "reconnecting"},
           {3000ms, starting("Tab", Link::Usb), {}, "starting"},
           {4000ms, streaming(), {n::Switched{"Tab", Link::Usb}}, "streaming"},
       }},
      {"a streamed session that does not return is disconnected after 20 s",
       {
           {0ms, starting("Tab", Link::Usb), {}, "starting"},
           {1000ms, streaming(), {n::Connected{"Tab", Link::Usb}}, "streaming"},
           {5000ms, ended("gone"), {}, "reconnecting"},
           {24999ms, tick(), {}, "reconnecting"},
           {25000ms, tick(), {n::Disconnected{"Tab"}}, "idle"},
       }},
      {"the start time-out runs from the first start and is set once",
       {
           {0ms, starting("Tab", Link::Wifi), {}, "starting", {}, 0ms},
           {5000ms, ended("reset"), {}, "reconnecting", lost("reset")},
           {8000ms, starting("Tab", Link::Wifi), {}, "starting", {}, 0ms},
           {14999ms, tick(), {}, "starting"},
           {15000ms,
            tick(),
            {n::ConnectFailed{"Tab", Problem(Kind::StartTimedOut)}},
            "failed",
            Problem(Kind::StartTimedOut)},
           {15000ms, timed_out(true), {}, "failed"},
           {16000ms, tick(), {}, "failed"},
           {16000ms, timed_out(false), {}, "failed"},
       }},
      {"a start repeated while starting keeps its first instant",
       {
           {0ms, starting("Tab", Link::Wifi), {}, "starting", {}, 0ms},
           {9000ms, starting("Tab", Link::Wifi), {}, "starting", {}, 0ms},
           {15000ms, tick(), {n::ConnectFailed{"Tab", Problem(Kind::StartTimedOut)}}, "failed"},
       }},
      {"a start for another device starts afresh",
       {
           {0ms, starting("Tab", Link::Wifi), {}, "starting", {}, 0ms},
           {9000ms, starting("Phone", Link::Wifi), {}, "starting", {}, 9000ms},
           {23999ms, tick(), {}, "starting"},
       }},
      {"a first start that never returns fails as lost",
       {
           {0ms, starting("Tab", Link::Wifi), {}, "starting"},
           {2000ms, ended("no route"), {}, "reconnecting"},
           {21999ms, tick(), {}, "reconnecting"},
           {22000ms, tick(), {n::ConnectFailed{"Tab", lost("no route")}}, "failed", lost("no route")},
       }},
      {"a first start that returns and streams is told as connected, and a second drop is not a disconnect",
       {
           {0ms, starting("Tab", Link::Wifi), {}, "starting"},
           {2000ms, ended("reset"), {}, "reconnecting"},
           {4000ms, starting("Tab", Link::Usb), {}, "starting"},
           {5000ms, streaming(), {n::Connected{"Tab", Link::Usb}}, "streaming"},
       }},
      {"a first start that drops twice before its first frame still fails as lost",
       {
           {0ms, starting("Tab", Link::Wifi), {}, "starting"},
           {2000ms, ended("reset"), {}, "reconnecting"},
           {4000ms, starting("Tab", Link::Wifi), {}, "starting"},
           {6000ms, ended("reset again"), {}, "reconnecting"},
           {26000ms, tick(), {n::ConnectFailed{"Tab", lost("reset again")}}, "failed"},
       }},
      {"a set-up failure while reconnecting is what a silent return fails with",
       {
           {0ms, starting("Tab", Link::Wifi), {}, "starting"},
           {2000ms, ended("reset"), {}, "reconnecting"},
           {3000ms, setup_failed("no display"), {}, "reconnecting", Problem(Kind::SetupFailed, "no display")},
           {22000ms, tick(), {n::ConnectFailed{"Tab", Problem(Kind::SetupFailed, "no display")}}, "failed"},
       }},
      {"a user disconnect waits for the session's end, which is then final",
       {
           {0ms, starting("Tab", Link::Wifi), {}, "starting"},
           {1000ms, streaming(), {n::Connected{"Tab", Link::Wifi}}, "streaming"},
           {2000ms, user_disconnect(true), {}, "streaming"},
           {3000ms, ended("stopped"), {n::Disconnected{"Tab"}}, "idle"},
       }},
      {"a user disconnect while reconnecting",
       {
           {0ms, starting("Tab", Link::Wifi), {}, "starting"},
           {1000ms, streaming(), {n::Connected{"Tab", Link::Wifi}}, "streaming"},
           {2000ms, ended("reset"), {}, "reconnecting"},
           {3000ms, user_disconnect(false), {n::Disconnected{"Tab"}}, "idle"},
           {4000ms, user_disconnect(false), {}, "idle"},
       }},
      {"an end without detail",
       {
           {0ms, starting("Tab", Link::Wifi), {}, "starting"},
           {1000ms, ended(std::nullopt), {}, "idle"},
           {2000ms, starting("Tab", Link::Wifi), {}, "starting"},
           {3000ms, streaming(), {n::Connected{"Tab", Link::Wifi}}, "streaming"},
           {4000ms, ended(std::nullopt), {n::Disconnected{"Tab"}}, "idle"},
           {5000ms, ended("late"), {}, "idle"},
           {5000ms, streaming(), {}, "idle"},
       }},
      {"an invite: only the invited device's answer counts",
       {
           {0ms, inviting("Tab"), {}, "inviting", {}, 0ms},
           {500ms, answered("Phone", 0), {}, "inviting"},
           {1000ms, answered("Tab", 0), {}, "waiting", firewall, 1000ms},
           {15999ms, tick(), {}, "waiting"},
           {16000ms, tick(), {n::ConnectFailed{"Tab", firewall}}, "failed", firewall},
       }},
      {"an invite answered busy",
       {
           {0ms, inviting("Tab"), {}, "inviting"},
           {1000ms, answered("Tab", 1), {n::ConnectFailed{"Tab", Problem(Kind::Busy)}}, "failed"},
           {2000ms, inviting("Tab"), {}, "inviting"},
           {3000ms, answered("Tab", 7), {n::ConnectFailed{"Tab", Problem(Kind::NoAnswer)}}, "failed"},
       }},
      {"a set-up failure times the wait out as setupFailed",
       {
           {0ms, waiting("Tab", Link::Wifi, firewall), {}, "waiting"},
           {3000ms, setup_failed("no display"), {}, "waiting", firewall},
           {15000ms, tick(), {n::ConnectFailed{"Tab", Problem(Kind::SetupFailed, "no display")}}, "failed"},
       }},
      {"except while the wait is for the cable setup",
       {
           {0ms, waiting("Pixel", Link::Usb, cable_setup), {}, "waiting"},
           {3000ms, setup_failed("no display"), {}, "waiting"},
           {15000ms, tick(), {n::ConnectFailed{"Pixel", cable_setup}}, "failed"},
       }},
      {"a driver installation has only the 75 s limit",
       {
           {0ms, waiting("Pixel", Link::Usb, installing), {}, "waiting"},
           {74999ms, tick(), {}, "waiting"},
           {75000ms, tick(), {n::ConnectFailed{"Pixel", Problem(Kind::UsbDriverTimedOut)}}, "failed"},
       }},
      {"after the installation the 15 s wait starts again",
       {
           {0ms, waiting("Pixel", Link::Usb, installing), {}, "waiting"},
           {60000ms, tick(), {}, "waiting"},
           {60000ms, hint(prompt), {}, "waiting", prompt},
           {74999ms, tick(), {}, "waiting"},
           {75000ms, tick(), {n::ConnectFailed{"Pixel", prompt}}, "failed"},
       }},
      {"an installation reported later counts from its first report",
       {
           {0ms, waiting("Pixel", Link::Usb, prompt), {}, "waiting"},
           {10000ms, hint(installing), {}, "waiting", installing},
           {20000ms, hint(installing), {}, "waiting"},
           {84999ms, tick(), {}, "waiting"},
           {85000ms, tick(), {n::ConnectFailed{"Pixel", Problem(Kind::UsbDriverTimedOut)}}, "failed"},
       }},
      {"a hint outside a wait is dropped",
       {
           {0ms, starting("Tab", Link::Wifi), {}, "starting"},
           {1000ms, hint(installing), {}, "starting"},
           {1000ms, setup_failed("x"), {}, "starting"},
       }},
      {"a new code for the same device keeps the start times but not the time-out",
       {
           {0ms, pairing("Tab", "123 456"), {n::PairingCode{"123 456", "Tab"}}, "pairing", {}, 0ms},
           {100000ms, pairing("Tab", "654 321"), {n::PairingCode{"654 321", "Tab"}}, "pairing", {}, 0ms},
           {399999ms, tick(), {}, "pairing"},
           {400000ms, tick(), {n::ConnectFailed{"Tab", Problem(Kind::PairingTimedOut)}}, "failed"},
           {401000ms, pairing("Phone", "111 222"), {n::PairingCode{"111 222", "Phone"}}, "pairing", {}, 401000ms},
       }},
      {"a code shown during a session leaves it as it is",
       {
           {0ms, starting("Tab", Link::Wifi), {}, "starting"},
           {1000ms, streaming(), {n::Connected{"Tab", Link::Wifi}}, "streaming"},
           {2000ms, pairing("Phone", "123 456"), {n::PairingCode{"123 456", "Phone"}}, "streaming"},
           {3000ms, wrong("Phone", 0), {n::WrongCode{"Phone", 0}}, "streaming"},
       }},
      {"wrong codes until none is left",
       {
           {0ms, pairing("Tab", "123 456"), {n::PairingCode{"123 456", "Tab"}}, "pairing"},
           {1000ms, wrong("Tab", 2), {n::WrongCode{"Tab", 2}}, "pairing"},
           {2000ms,
            wrong("Tab", 0),
            {n::WrongCode{"Tab", 0}, n::ConnectFailed{"Tab", Problem(Kind::WrongCode)}},
            "failed",
            Problem(Kind::WrongCode)},
       }},
      {"a failure is forced even for the same device",
       {
           {0ms, fail("Tab", Problem(Kind::Busy)), {n::ConnectFailed{"Tab", Problem(Kind::Busy)}}, "failed", {}, 0ms},
           {1000ms,
            fail("Tab", Problem(Kind::NoAnswer)),
            {n::ConnectFailed{"Tab", Problem(Kind::NoAnswer)}},
            "failed",
            Problem(Kind::NoAnswer),
            1000ms},
           {2000ms, user_disconnect(false), {}, "idle"},
       }},
  };

  for (const auto& script : kScripts) {
    SCOPED_TRACE(script.name);
    ManualClocks clocks;
    Session session(SessionTimeouts{}, clocks.clocks());
    EXPECT_EQ(state_word(session.state()), "idle");
    EXPECT_EQ(session.since_unix_ms(), std::nullopt);
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      SCOPED_TRACE(testing::Message() << "step " << i << " at " << step.at.count() << " ms");
      clocks.at(step.at);
      EXPECT_EQ(step.act(session, clocks.mono), step.notes);
      EXPECT_EQ(state_word(session.state()), step.word);
      if (step.problem) {
        const Problem* problem = problem_of(session.state());
        ASSERT_NE(problem, nullptr);
        EXPECT_EQ(*problem, *step.problem);
      }
      if (step.entered) {
        EXPECT_EQ(session.entered_at(), kT0 + *step.entered);
        EXPECT_EQ(session.since_unix_ms(), kWall0Ms + static_cast<std::uint64_t>(step.entered->count()));
      }
      EXPECT_EQ(session.since_unix_ms().has_value(), step.word != "idle");
    }
  }
}

TEST(SessionTest, StreamingStateCarriesTheStreamAndLaterItsLiveNumbers) {
  ManualClocks clocks;
  Session session(SessionTimeouts{}, clocks.clocks());
  session.set_live(LiveNumbers{60, 8, 2});  // not streaming: dropped
  session.starting_at("Tab", Link::Adb, kT0);
  session.set_live(LiveNumbers{60, 8, 2});
  EXPECT_EQ(session.state(), SessionState(state::Starting{"Tab", Link::Adb}));
  EXPECT_EQ(session.start_attempt(), std::pair(kT0, kWall0Ms));
  EXPECT_EQ(session.streaming(kStream), (Notifications{n::Connected{"Tab", Link::Adb}}));
  EXPECT_EQ(session.start_attempt(), std::nullopt) << "the attempt is over once it streams";
  EXPECT_EQ(session.state(), SessionState(state::Streaming{"Tab", std::nullopt, kStream, Link::Adb}));
  session.set_live(LiveNumbers{59.5, 7.25, std::nullopt});
  EXPECT_EQ(session.state(),
            SessionState(state::Streaming{"Tab", LiveNumbers{59.5, 7.25, std::nullopt}, kStream, Link::Adb}));
}

TEST(SessionTest, SetStateKeepsStartTimesOnlyForTheSameVariantAndDevice) {
  ManualClocks clocks;
  Session session(SessionTimeouts{}, clocks.clocks());
  session.waiting_for("Pixel", Link::Usb, Problem(Kind::UsbDriverInstalling), kT0);
  ASSERT_EQ(session.driver_since(), kT0);

  struct Case {
    const char* name;
    SessionState next;
    bool forced;
    bool restarts;
  };
  const Case kCases[] = {
      {"same variant and name", state::Waiting{"Pixel", {}, kT0, Problem(Kind::UsbPrompt), Link::Usb}, false, false},
      {"same variant, name differs in case", state::Waiting{"pixel", {}, kT0, Problem(Kind::UsbPrompt), Link::Usb},
       false, true},
      {"forced", state::Waiting{"pixel", {}, kT0, Problem(Kind::UsbPrompt), Link::Usb}, true, true},
      {"another variant, same name", state::Failed{"pixel", Problem(Kind::Busy)}, false, true},
      {"idle", state::Idle{}, false, true},
      {"idle again", state::Idle{}, false, false},
  };
  milliseconds at = 0ms;
  for (const auto& c : kCases) {
    const auto entered = session.entered_at();
    const auto since = session.since_unix_ms();
    const auto driver = session.driver_since();
    at += 1000ms;
    clocks.at(at);
    session.set_state(c.next, clocks.mono, c.forced);
    EXPECT_EQ(session.state(), c.next) << c.name;
    if (c.restarts) {
      EXPECT_EQ(session.entered_at(), clocks.mono) << c.name;
      EXPECT_EQ(session.driver_since(), std::nullopt) << c.name;
      const bool idle = std::holds_alternative<state::Idle>(c.next);
      EXPECT_EQ(session.since_unix_ms(),
                idle ? std::nullopt : std::optional(kWall0Ms + static_cast<std::uint64_t>(at.count())))
          << c.name;
    } else {
      EXPECT_EQ(session.entered_at(), entered) << c.name;
      EXPECT_EQ(session.since_unix_ms(), since) << c.name;
      EXPECT_EQ(session.driver_since(), driver) << c.name;
    }
  }
}

TEST(SessionTest, WallClockMillisecondsFloorSaturateAndStartIn1970) {
  using std::chrono::system_clock;
  using std::chrono::time_point;
  EXPECT_EQ(unix_ms(WallTime(1'700'000'000'123'999us)), 1'700'000'000'123u);
  EXPECT_EQ(unix_ms(system_clock::from_time_t(0)), 0u);
  EXPECT_EQ(unix_ms(system_clock::from_time_t(0) - 1ns), 0u) << "before 1970";
  EXPECT_EQ(unix_ms(time_point<system_clock, std::chrono::seconds>(-5s)), 0u);
  EXPECT_EQ(unix_ms(time_point<system_clock, std::chrono::seconds>(std::chrono::seconds::max())), UINT64_MAX);

  // A record whose wall clock reads before 1970 shows 0 as its start.
  Clocks before{[] { return kT0; }, [] { return system_clock::from_time_t(0) - 1h; }};
  Session session(SessionTimeouts{}, before);
  session.inviting("Tab");
  EXPECT_EQ(session.since_unix_ms(), 0u);
}

}  // namespace
}  // namespace host_app::session
