#include "desktop/usage_events.hpp"

#include <gtest/gtest.h>

#include "usage_analytics/queue.hpp"

namespace desktop::usage_events {
namespace {

using nlohmann::json;
using namespace usage_analytics;

// States written by hand with the keys of the application's state JSON.
const std::string kA = "forget:" + std::string(64, 'a');
const std::string kB = "forget:" + std::string(64, 'b');
const std::string kC = "forget:" + std::string(64, 'c');

json paired(const std::string& id, json last_link = nullptr, std::string model = "Pixel 8") {
  return {{"id", id},        {"name", "Tab"},           {"fingerprint", "AB"},   {"pairedAtUnix", 1},
          {"model", model},  {"lastLink", last_link},   {"displayName", "Tab"}, {"favorite", false}};
}

json session(std::string state, json paired_id = nullptr, json link = nullptr, json stream = nullptr) {
  return {{"state", std::move(state)}, {"device", "Tab"},   {"displayName", nullptr},
          {"pairedId", paired_id},     {"link", link},      {"line", ""},
          {"stream", stream},          {"canDisconnect", true}};
}

json stream(std::string codec = "H.264", double rate = 60.0, int width = 2560, int height = 1600) {
  return {{"codec", codec}, {"width", width}, {"height", height}, {"frameRate", rate}};
}

json idle() { return session("idle"); }

json state(json paired_list, json main = idle(), json others = json::array(),
           json devices = json::array(), json mode = "extend") {
  return {{"hostName", "mac"},
          {"engine", {{"state", "ready"}, {"mode", mode}, {"line", ""}}},
          {"session", std::move(main)},
          {"otherSessions", std::move(others)},
          {"maxDevices", 4},
          {"devices", std::move(devices)},
          {"inputAllowed", true},
          {"pairing", nullptr},
          {"paired", std::move(paired_list)},
          {"orientationPrompt", nullptr},
          {"network", nullptr}};
}

json usb_device(const std::string& paired_id, std::string connection_id) {
  return {{"id", "d1"}, {"pairedId", paired_id}, {"connections", {{{"id", std::move(connection_id)}}}}};
}

// The events as their queued form, to compare names and properties at once.
std::vector<json> described(const std::vector<Event>& events) {
  std::vector<json> out;
  for (const auto& e : events) {
    auto q = Queue::entry(e, {}, 0, {});
    json own = {{"event", q.event}};
    for (const auto& [k, v] : q.properties.items()) {
      if (k != "app" && k != "app_version" && k != "os" && k != "os_version" &&
          k != "build_channel" && k != "time" && k != "$insert_id")
        own[k] = v;
    }
    out.push_back(std::move(own));
  }
  return out;
}

json paired_event(std::string transport) {
  return {{"event", "device_paired"}, {"transport", std::move(transport)}};
}

TEST(SessionWatcher, FirstStateOnlyRemembersThePairedDevices) {
  SessionWatcher w;
  EXPECT_TRUE(w.on_state(state({paired(kA, "wifi"), paired(kB, "wifi")}), 1).empty());
  const auto events = w.on_state(state({paired(kA, "wifi"), paired(kB, "wifi"), paired(kC, "wifi")}), 2);
  EXPECT_EQ(described(events), std::vector<json>{paired_event("wifi")});
  EXPECT_TRUE(w.on_state(state({paired(kA, "wifi"), paired(kB, "wifi"), paired(kC, "wifi")}), 3).empty());
}

TEST(SessionWatcher, APairingWaitsUntilItsTransportIsKnown) {
  SessionWatcher w;
  (void)w.on_state(state(json::array()), 0);
  // Neither a session nor a last link tells: nothing yet.
  EXPECT_TRUE(w.on_state(state({paired(kA), paired(kB)}), 1).empty());
  EXPECT_EQ(w.pending(), (std::set<std::string>{kA, kB}));
  // B unpaired before it could be told: forgotten. A's cable tells now.
  EXPECT_EQ(described(w.on_state(state({paired(kA, "usb", "iPad Pro")}), 2)),
            std::vector<json>{paired_event("usb_apple")});
  EXPECT_TRUE(w.pending().empty());
  EXPECT_TRUE(w.on_state(state({paired(kA, "usb", "iPad Pro"), paired(kB, "wifi")}), 3).size() == 1);
}

TEST(SessionWatcher, TransportOfANewPairing) {
  struct Case {
    const char* name;
    json after;  // the state in which kA is newly paired
    std::optional<std::string> transport;
  };
  const Case kCases[] = {
      {"wifi last link", state({paired(kA, "wifi")}), "wifi"},
      {"adb, even for an iPad", state({paired(kA, "adb", "iPad")}), "usb_android"},
      {"usb and an iPad model", state({paired(kA, "usb", "iPad Air")}), "usb_apple"},
      {"usb and an iPhone model", state({paired(kA, "usb", "iPhone 15")}), "usb_apple"},
      {"usb and another model", state({paired(kA, "usb", "Galaxy Tab")}), "usb_android"},
      {"usb over usbmux", state({paired(kA, "usb", "Tab")}, idle(), json::array(),
                                {usb_device(kA, "connect:usb:usbmux:00008101")}),
       "usb_apple"},
      {"usbmux of another device", state({paired(kA, "usb", "Tab")}, idle(), json::array(),
                                         {usb_device(kB, "connect:usb:usbmux:00008101")}),
       "usb_android"},
      {"link words are exact", state({paired(kA, "USB", "iPad")}), std::nullopt},
      {"the main session tells first", state({paired(kA, "usb", "iPad")}, session("starting", kA, "wifi")),
       "wifi"},
      {"then another session",
       state({paired(kA)}, session("idle", kB, "wifi"), {session("pairing", kA, "adb")}), "usb_android"},
      {"a session without a link does not tell",
       state({paired(kA, "wifi")}, session("starting", kA, nullptr)), "wifi"},
  };
  for (const auto& c : kCases) {
    SessionWatcher w;
    (void)w.on_state(state(json::array()), 0);
    const auto events = described(w.on_state(c.after, 1));
    if (c.transport) {
      EXPECT_EQ(events, std::vector<json>{paired_event(*c.transport)}) << c.name;
    } else {
      EXPECT_TRUE(events.empty()) << c.name;
    }
  }
}

TEST(SessionWatcher, AStreamStartsOnceAndEndsWithItsReason) {
  const json started = {{"event", "stream_started"}, {"transport", "wifi"}, {"mode", "extend"},
                        {"codec", "h264"},           {"width", 2560},       {"height", 1600},
                        {"refresh_hz", 60}};
  const auto ended = [](std::string reason, int seconds) {
    return json{{"event", "stream_ended"}, {"seconds", seconds}, {"transport", "wifi"},
                {"reason", std::move(reason)}};
  };
  const json on = session("streaming", kA, "wifi", stream());
  struct Step {
    json main;
    std::uint64_t at_ms;
    std::vector<json> want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case kCases[] = {
      {"gone: user", {{on, 10'000, {started}}, {on, 20'000, {}}, {idle(), 30'000, {ended("user", 10)}}}},
      {"reconnecting, then gone: device left",
       {{on, 0, {started}}, {session("reconnecting", kA, "wifi"), 5'000, {}},
        {idle(), 9'000, {ended("device_left", 0)}}}},
      {"reconnecting, back, then gone: user",
       {{on, 0, {started}}, {session("reconnecting", kA, "wifi"), 1'000, {}}, {on, 2'000, {}},
        {idle(), 3'000, {ended("user", 2)}}}},
      {"failed while listed: error",
       {{on, 0, {started}}, {session("failed", kA, "wifi"), 4'000, {ended("error", 0)}}}},
      {"streaming without its stream part keeps the last sighting",
       {{on, 0, {started}}, {on, 3'000, {}}, {session("streaming", kA, "wifi"), 8'000, {}},
        {session("waiting", kA, "wifi"), 9'000, {}}, {idle(), 10'000, {ended("user", 3)}}}},
      {"half a second rounds up",
       {{on, 10'000, {started}}, {on, 11'500, {}}, {idle(), 12'000, {ended("user", 2)}}}},
      {"just under half a second rounds down",
       {{on, 10'000, {started}}, {on, 11'499, {}}, {idle(), 12'000, {ended("user", 1)}}}},
      {"no transport yet: tried again",
       {{session("streaming", kA, nullptr, stream()), 0, {}}, {on, 1'000, {started}}}},
      {"neither paired id nor device: never reported",
       {{json{{"state", "streaming"}, {"link", "wifi"}, {"stream", stream()}}, 0, {}}}},
  };
  for (const auto& c : kCases) {
    SessionWatcher w;
    std::size_t i = 0;
    for (const auto& step : c.steps) {
      EXPECT_EQ(described(w.on_state(state({paired(kA, "wifi")}, step.main), step.at_ms)), step.want)
          << c.name << ", step " << i++;
    }
  }
}

TEST(SessionWatcher, SecondsSaturateAt32Bits) {
  SessionWatcher w;
  const json on = session("streaming", kA, "wifi", stream());
  (void)w.on_state(state({paired(kA, "wifi")}, on), 0);
  (void)w.on_state(state({paired(kA, "wifi")}, on), 5'000'000'000'000);
  const auto events = w.on_state(state({paired(kA, "wifi")}), 5'000'000'000'001);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<StreamEnded>(events[0]).seconds, 4'294'967'295u);
}

TEST(SessionWatcher, FactsOfAStart) {
  struct Case {
    json stream;
    json mode;
    std::string codec;
    std::uint16_t refresh_hz;
    StreamMode want_mode;
  };
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  const Case kCases[] = {
      {stream("H.264", 59.94), "extend", "h264", 60, StreamMode::Extend},
      {stream("HEVC", 29.5), "mirror", "hevc", 30, StreamMode::Mirror},
      {stream("av1", 0), nullptr, "av1", 0, StreamMode::Mirror},
      {stream("x", -30), "EXTEND", "x", 0, StreamMode::Mirror},
      {stream("h-265/main", 100'000), "extend", "h265main", 65'535, StreamMode::Extend},
      {stream("H264", kNaN), "extend", "h264", 0, StreamMode::Extend},
      {stream("H264", kInf), "extend", "h264", 0, StreamMode::Extend},
      {stream("H264", 30), "extend", "h264", 30, StreamMode::Extend},
  };
  for (const auto& c : kCases) {
    SessionWatcher w;
    const auto events = w.on_state(
        state({paired(kA, "wifi")}, session("streaming", kA, "wifi", c.stream), json::array(),
              json::array(), c.mode),
        0);
    ASSERT_EQ(events.size(), 1u) << c.stream.dump();
    const auto& s = std::get<StreamStarted>(events[0]);
    EXPECT_EQ(s.codec, c.codec);
    EXPECT_EQ(s.refresh_hz, c.refresh_hz) << c.stream.dump();
    EXPECT_EQ(s.mode, c.want_mode);
    EXPECT_EQ(s.width, 2560);
    EXPECT_EQ(s.height, 1600);
  }
}

TEST(SessionWatcher, SessionsWithOneKeyAreOneStreamTheLaterWins) {
  SessionWatcher w;
  // Main streams, but another session with the same paired id is idle: the
  // later one stands for the key, so nothing starts.
  EXPECT_TRUE(w.on_state(state({paired(kA, "wifi")}, session("streaming", kA, "wifi", stream("hevc")),
                               {session("idle", kA)}),
                         0)
                  .empty());
  const auto events = w.on_state(
      state({paired(kA, "wifi")}, session("streaming", kA, "wifi", stream("hevc")),
            {session("streaming", kA, "adb", stream("av1"))}),
      1);
  ASSERT_EQ(events.size(), 1u);
  const auto& s = std::get<StreamStarted>(events[0]);
  EXPECT_EQ(s.codec, "av1");
  EXPECT_EQ(s.transport, Transport::UsbAndroid);
  EXPECT_EQ(w.followed().size(), 1u);
}

TEST(SessionWatcher, EventsComePairedThenEndedThenStarted) {
  SessionWatcher w;
  (void)w.on_state(state({paired(kA, "wifi")}, session("streaming", kA, "wifi", stream())), 0);
  // A's stream ends, B (newly paired) starts streaming, in one state.
  const auto events = w.on_state(
      state({paired(kA, "wifi"), paired(kB, "adb")}, idle(), {session("streaming", kB, "adb", stream())}),
      2'000);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<DevicePaired>(events[0]));
  EXPECT_TRUE(std::holds_alternative<StreamEnded>(events[1]));
  EXPECT_TRUE(std::holds_alternative<StreamStarted>(events[2]));
}

TEST(SessionWatcher, AStateOfTheWrongShapeGivesNothing) {
  SessionWatcher w;
  for (const json& s : {json(nullptr), json::array(), json("x"),
                        json{{"paired", 5}, {"session", "x"}, {"otherSessions", {1, 2}}}}) {
    EXPECT_TRUE(w.on_state(s, 0).empty()) << s.dump();
  }
}

}  // namespace
}  // namespace desktop::usage_events
