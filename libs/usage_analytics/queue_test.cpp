/*
 * Checks the queue through its public methods: the properties built for the event types, the
 * cleaning of words and versions, the size and age limits, the text form in both directions, and
 * taking and confirming batches. Most tests build records with a small helper whose time doubles
 * as a property, so a list of times is enough to tell which records survived and in which order. A
 * second helper writes the matching line by hand, which keeps the reading tests independent of the
 * writer.
 */
#include "usage_analytics/queue.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace usage_analytics {
namespace {

using nlohmann::json;

// Sixteen different bytes, so that the expected hex text shows a swapped order or a lost leading
// zero.
constexpr std::array<std::uint8_t, 16> kCounting = {0, 1, 2,  3,  4,  5,  6,  7,
                                                    8, 9, 10, 11, 12, 13, 14, 15};

// Computer and macos are set and release is clear, which gives "computer", "macos" and "test".
Common mac_facts() { return {"0.1.2", "14.5", true, true, false}; }

// The property n repeats the time, so records with different times also differ in their
// properties.
QueuedEvent stamped(std::uint64_t time_ms, std::string name = "app_opened") {
  return QueuedEvent{std::move(name), time_ms, json{{"n", time_ms}}};
}

// The doubled braces are fmt escapes for single ones: line(1) is
// {"event":"app_opened","time_ms":1,"properties":{"n":1}}. There is no line feed, so each case
// chooses its own line end.
std::string line(std::uint64_t time_ms) {
  return fmt::format(R"({{"event":"app_opened","time_ms":{},"properties":{{"n":{}}}}})", time_ms,
                     time_ms);
}

// The cases include free text that must be cleaned: " H264 " becomes "h264", while "1.0 beta" and
// "Access Denied" contain a blank and become "other". The largest 32-bit number of seconds must
// come through unchanged.
TEST(QueueEntry, CommonPropertiesThenTheEventsOwn) {
  const json common = {{"app", "computer"},      {"app_version", "0.1.2"},
                       {"os", "macos"},          {"os_version", "14.5"},
                       {"build_channel", "test"}, {"time", 1'767'225'600'000u},
                       {"$insert_id", "000102030405060708090a0b0c0d0e0f"}};
  struct Case {
    Event event;
    std::string_view name;
    json own;
  };
  const Case kCases[] = {
      {AppOpened{true}, "app_opened", {{"first", true}}},
      {DevicePaired{Transport::UsbApple}, "device_paired", {{"transport", "usb_apple"}}},
      {StreamStarted{Transport::Wifi, StreamMode::Extend, " H264 ", 2732, 2048, 120},
       "stream_started",
       {{"transport", "wifi"}, {"mode", "extend"}, {"codec", "h264"}, {"width", 2732},
        {"height", 2048}, {"refresh_hz", 120}}},
      {StreamEnded{4'294'967'295u, Transport::UsbAndroid, EndReason::DeviceLeft}, "stream_ended",
       {{"seconds", 4'294'967'295u}, {"transport", "usb_android"}, {"reason", "device_left"}}},
      {UpdateInstalled{"1.0 beta"}, "update_installed", {{"from_version", "other"}}},
      {SetupStarted{true, false, 22631, SecureBoot::Unknown, SmartAppControl::Evaluation, true},
       "setup_started",
       {{"upgrade", true}, {"signed", false}, {"windows_build", 22631}, {"secure_boot", "unknown"},
        {"smart_app_control", "evaluation"}, {"webview2_present", true}}},
      {SetupDriver{DriverResult::Failed, "Access Denied"}, "setup_driver",
       {{"result", "failed"}, {"error", "other"}}},
      {SetupDriver{DriverResult::Installed, std::nullopt}, "setup_driver", {{"result", "installed"}}},
      {SetupFinished{SetupResult::Cancelled, 30}, "setup_finished",
       {{"result", "cancelled"}, {"seconds", 30}}},
      {SetupUninstalled{}, "setup_uninstalled", json::object()},
  };
  for (const auto& c : kCases) {
    const auto e = Queue::entry(c.event, mac_facts(), 1'767'225'600'000u, kCounting);
    json want = common;
    // Merges the event's own members into the common ones. Comparing whole objects then also
    // catches a property that should not be there, such as an error on an installed driver.
    want.update(c.own);
    EXPECT_EQ(e.event, c.name);
    EXPECT_EQ(e.time_ms, 1'767'225'600'000u);
    EXPECT_EQ(e.properties, want) << c.name << ": " << e.properties.dump();
  }
  // Turns the three flags round to reach the other name of each pair, and puts blanks around the
  // version to see them trimmed.
  const auto installer =
      Queue::entry(AppOpened{false}, Common{" 2.0 ", "10.0.22631", false, false, true}, 5, {});
  EXPECT_EQ(installer.properties["app"], "installer");
  EXPECT_EQ(installer.properties["os"], "windows");
  EXPECT_EQ(installer.properties["app_version"], "2.0");
  EXPECT_EQ(installer.properties["build_channel"], "release");
  EXPECT_EQ(installer.properties["$insert_id"], "00000000000000000000000000000000");
}

// The long cases sit on both sides of the limits: 40 and 41 bytes for a word, 32 and 33 for a
// version. "H.264" fails as a word because of its dot, which a version may contain; "RC1" keeps
// its capitals because versions are not lowered.
TEST(Token, WordsAndVersions) {
  struct Case {
    std::string_view text, want;
  };
  const Case kTokens[] = {
      {" Avc1 ", "avc1"},
      {"H.264", "other"},
      {"", "other"},
      {" \t\n", "other"},
      {"hevc_main10", "hevc_main10"},
      {"\xC3\x89t\xC3\xA9", "other"},  // only ASCII capitals are lowered; é stays and is refused
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "other"},  // 41
  };
  for (const auto& c : kTokens) EXPECT_EQ(token(c.text), c.want) << c.text;
  const Case kVersions[] = {
      {"14.5", "14.5"},
      {"1.0.0-beta+7", "1.0.0-beta+7"},
      {" 14.5\n", "14.5"},
      {"1.0 beta", "other"},
      {"RC1", "RC1"},
      {"", "other"},
      {"12345678901234567890123456789012", "12345678901234567890123456789012"},
      {"123456789012345678901234567890123", "other"},  // 33
  };
  for (const auto& c : kVersions) EXPECT_EQ(version_token(c.text), c.want) << c.text;
}

TEST(Queue, HoldsTheNewest500) {
  Queue q;
  // Pushes the times 0 to 500, one more than fits, so only time 0 is dropped.
  for (std::uint64_t t = 0; t < 501; ++t) q.push(stamped(t));
  ASSERT_EQ(q.size(), 500u);
  EXPECT_EQ(q.events().front().time_ms, 1u);
  EXPECT_EQ(q.events().back().time_ms, 500u);

  std::string file;
  // With 600 lines, the first 100 are pushed out while reading, which leaves 100 to 599.
  for (std::uint64_t t = 0; t < 600; ++t) file += line(t) + "\n";
  const auto read = Queue::from_lines(file);
  ASSERT_EQ(read.size(), 500u);
  EXPECT_EQ(read.events().front().time_ms, 100u);
  EXPECT_EQ(read.events().back().time_ms, 599u);
}

// Each case lists the times that must survive, so an empty list means that nothing in the text was
// readable. In "text after the object" both lines fail: one has a stray x, the other holds two
// objects with no line feed between them.
TEST(Queue, FromLinesSkipsWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint64_t> times;
  };
  // The record is at depth 0 and its properties at 1, so the 70 arrays take depths 2 to 71 and
  // cross the limit of 64.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const Case kCases[] = {
      {"broken line between good ones", line(1) + "\n{\"event\":\n" + line(2) + "\n", {1, 2}},
      {"CR LF line ends", line(1) + "\r\n" + line(2) + "\r\n", {1, 2}},
      {"blank lines", "\n  \n" + line(1) + "\n\t\n\n", {1}},
      {"last line without a line feed", line(1) + "\n" + line(2), {1, 2}},
      {"blanks around the object", "  " + line(1) + " \t", {1}},
      {"further members ignored",
       R"({"x":[1],"event":"e","properties":{},"time_ms":3,"y":null})", {3}},
      {"text after the object", line(1) + " x\n" + line(2) + line(3) + "\n", {}},
      {"missing event", R"({"time_ms":1,"properties":{}})", {}},
      {"missing time", R"({"event":"e","properties":{}})", {}},
      {"missing properties", R"({"event":"e","time_ms":1})", {}},
      {"negative time", R"({"event":"e","time_ms":-1,"properties":{}})", {}},
      {"fractional time", R"({"event":"e","time_ms":1.0,"properties":{}})", {}},
      {"time beyond 64 bits", R"({"event":"e","time_ms":18446744073709551616,"properties":{}})", {}},
      {"largest time", R"({"event":"e","time_ms":18446744073709551615,"properties":{}})",
       {18'446'744'073'709'551'615u}},
      {"event not a text", R"({"event":1,"time_ms":1,"properties":{}})", {}},
      {"properties not an object", R"({"event":"e","time_ms":1,"properties":[]})", {}},
      {"not an object", "[1,2]\n\"x\"\n", {}},
      {"invalid UTF-8", "{\"event\":\"\xFF\",\"time_ms\":1,\"properties\":{}}", {}},
      {"nested too deep", R"({"event":"e","time_ms":1,"properties":{"d":)" + deep + "}}", {}},
      {"a lone CR is no line end", line(1) + "\r" + line(2), {}},
  };
  for (const auto& c : kCases) {
    const auto q = Queue::from_lines(c.text);
    // Collecting the times checks count and order in a single comparison, and a failure prints
    // both lists.
    std::vector<std::uint64_t> times;
    for (const auto& e : q.events()) times.push_back(e.time_ms);
    EXPECT_EQ(times, c.times) << c.name;
  }
}

TEST(Queue, ToLinesIsCompactOrderedAndUnescaped) {
  Queue q;
  EXPECT_EQ(q.to_lines(), "");
  // The keys are given out of order and must come out sorted, "$insert_id" first because "$" is
  // below the letters in byte order. The quote and the line feed must be escaped, while the two
  // bytes of é stay as they are.
  q.push(QueuedEvent{"stream_started", 17,
                     json{{"z", 1}, {"codec", "h264"}, {"$insert_id", "ab"}, {"name", "caf\xC3\xA9 \"q\"\n"}}});
  q.push(QueuedEvent{"e", 18, json::object()});
  const std::string want =
      "{\"event\":\"stream_started\",\"time_ms\":17,\"properties\":"
      "{\"$insert_id\":\"ab\",\"codec\":\"h264\",\"name\":\"caf\xC3\xA9 \\\"q\\\"\\n\",\"z\":1}}\n"
      "{\"event\":\"e\",\"time_ms\":18,\"properties\":{}}\n";
  EXPECT_EQ(q.to_lines(), want);
  const auto back = Queue::from_lines(want);
  // Here z was queued as a signed 1 and is read back as an unsigned one; nlohmann::json compares
  // numbers by value, so the records are still equal.
  EXPECT_EQ(back.events(), q.events());
}

TEST(Queue, PruneAtTheFourDayBoundary) {
  constexpr std::uint64_t kNow = 1'000'000'000'000;
  Queue q;
  // One millisecond past the limit, so it goes; the next one is exactly kMaxAgeMs old and stays,
  // as the comparison is strict.
  q.push(stamped(kNow - kMaxAgeMs - 1));
  q.push(stamped(kNow - kMaxAgeMs));
  q.push(stamped(kNow));
  q.push(stamped(kNow + 1'000'000'000));  // stamped in the future
  // The oldest stamp comes last, so this fails if prune stops at the first event young enough to
  // keep.
  q.push(stamped(0));
  q.prune(kNow);
  std::vector<std::uint64_t> times;
  for (const auto& e : q.events()) times.push_back(e.time_ms);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{kNow - kMaxAgeMs, kNow, kNow + 1'000'000'000}));
}

TEST(Queue, BatchCopiesAndConfirmRemovesFromTheFront) {
  Queue q;
  for (std::uint64_t t = 0; t < 10; ++t) q.push(stamped(t));
  // Asks for more than is queued: all ten come back, and the queue still holds them.
  auto batch = q.batch(50);
  ASSERT_EQ(batch.size(), 10u);
  EXPECT_EQ(q.size(), 10u);
  batch = q.batch(3);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch.back().time_ms, 2u);
  q.confirm_sent(3);
  EXPECT_EQ(q.events().front().time_ms, 3u);
  // Only seven are left here, so the count is cut to that and the queue ends empty.
  q.confirm_sent(100);
  EXPECT_TRUE(q.empty());
  q.push(stamped(1));
  q.clear();
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace usage_analytics
