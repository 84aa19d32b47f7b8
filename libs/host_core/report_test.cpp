/*
 * Pins the report's JSON form down to key order and number formatting, mostly by comparing compact
 * dump() strings, so a renamed, reordered or dropped key fails a test. One report is left almost
 * empty to show the nulls and zeros, one is filled to show values arriving in their places, and
 * one carries broken UTF-8 to show that writing still succeeds. No session runs here: the reports
 * are built by hand.
 */
#include "host_core/report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host_core::report {
namespace {

using session::EndReason;
using Kind = EndReason::Kind;

// Items come in stored order, which for Json is insertion order, so comparing this list checks the
// order as well as the names.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> k;
  for (const auto& [key, value] : j.items()) k.push_back(key);
  return k;
}

TEST(Report, EndReasonsAreWordsAndAFailureIsAnObject) {
  struct Case {
    EndReason reason;
    const char* json;
  };
  // The plain kinds convert implicitly to EndReason; the failure comes from its own factory
  // because it carries a text.
  const Case cases[] = {
      {Kind::Stopped, R"("stopped")"},
      {Kind::ClientGoodbye, R"("client_goodbye")"},
      {Kind::ControlLost, R"("control_lost")"},
      {Kind::ClientTimeout, R"("client_timeout")"},
      {Kind::OrientationChanged, R"("orientation_changed")"},
      {EndReason::pipeline_failed("capture was lost"), R"({"pipeline_failed":"capture was lost"})"},
  };
  // dump() without arguments is compact, with no space after colons or commas, and the expected
  // strings rely on that. The debug text names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(to_json(c.reason).dump(), c.json) << session::debug_text(c.reason);
}

TEST(Report, AnEmptySessionKeepsEveryKeyWithNulls) {
  session::SessionReport r;
  r.session_id = 7;
  r.duration_s = 1.5;
  // Set to an empty report rather than left absent so that the nested nulls can be checked; an
  // absent pipeline would be one null.
  r.pipeline = pipeline::PipelineReport{};  // adaptation off, no frame ever encoded
  const Json j = to_json(r);
  EXPECT_EQ(keys(j), (std::vector<std::string>{"session_id", "end_reason", "duration_s", "pipeline", "sender",
                                               "bitrate_timeline", "encoded_timeline", "keep_awake_error", "input",
                                               "orientation", "pointer", "security"}));
  EXPECT_EQ(j["bitrate_timeline"].dump(), "[]");
  EXPECT_EQ(j["encoded_timeline"].dump(), "[]");
  EXPECT_TRUE(j["keep_awake_error"].is_null());
  EXPECT_TRUE(j["security"].is_null());
  EXPECT_EQ(j["pointer"].dump(),
            R"({"on_device":false,"samples":0,"shapes_sent":0,"shapes_reused":0,"shape_messages":0,)"
            R"("positions_sent":0,"repeats":0,"send_errors":0})");
  // The defaults of the report structs are pinned too: landscape here, and further down a
  // highest_divisor of 1 among counts of 0.
  EXPECT_EQ(j["orientation"].dump(),
            R"({"orientation":"landscape","follow_rotation":false,"device_reports":0,"last_reported":null,)"
            R"("changed_to":null})");
  EXPECT_EQ(j["input"].dump(),
            R"({"mode":null,"client_capabilities":null,"injector_error":null,"ignored_while_off":0,"stats":)"
            R"({"touch_messages":0,"pen_messages":0,"touch_frames_applied":0,"pen_samples_applied":0,)"
            R"("rate_limited":0,"ignored":0,"without_target":0,"sink_errors":0,"first_sink_error":null}})");
  EXPECT_EQ(j["pipeline"].dump(),
            R"({"frames_captured":0,"frames_encoded":0,"keyframes":0,"encoded_bytes":0,"frames_without_peer":0,)"
            R"("capture_recoveries":0,"bitrate_changes":0,"bitrate_change_failures":0,"present_to_capture":null,)"
            R"("encode_latency":null,"send_latency":null,"host_latency":null,"inside_encoder":null,)"
            R"("encoder_load":{"frame_rate_reductions":0,"reductions_undone":0,"frame_rate_restores":0,)"
            R"("failed_restores":0,"highest_divisor":1,"windows":0},"device_load":null})");
  // The pretty form: one key per line, two spaces per level.
  const std::string text = pretty(j);
  // rfind with position 0 can match only at the very start, so a result of 0 means the text begins
  // with these lines.
  EXPECT_EQ(text.rfind("{\n  \"session_id\": 7,\n  \"end_reason\": \"stopped\",\n  \"duration_s\": 1.5,\n", 0), 0u);
  // Four spaces here and six in the next check show the indent growing with the depth.
  EXPECT_NE(text.find("\n  \"pipeline\": {\n    \"frames_captured\": 0,\n"), std::string::npos);
  EXPECT_NE(text.find("\n    \"encoder_load\": {\n      \"frame_rate_reductions\": 0,"), std::string::npos);
}

TEST(Report, SectionsCarryTheirValuesInOrder) {
  session::SessionReport r;
  r.end_reason = Kind::OrientationChanged;
  // 0.1 has no exact binary form; the check below expects the shortest text that reads back as the
  // same double, not a long run of digits.
  r.duration_s = 0.1;
  pipeline::PipelineReport p;
  p.frames_captured = 120;
  // Only the mean has a fraction; the other values must appear without a decimal point.
  p.host_latency = telemetry::LatencySummary{
      .count = 3, .mean_us = 2500.5, .p50_us = 2400, .p95_us = 2900, .p99_us = 2950, .max_us = 3000};
  // 60'000 millihertz is 60 frames a second. The check on this section compares only key names, so
  // the fields left at their defaults do not matter.
  p.device_load = device_load::DeviceLoadStats{.reports = 4, .lowest_frame_rate_millihertz = 60'000};
  r.pipeline = p;
  // The figures fit together: 40'000 bytes are 320'000 bits, which over 1000 ms make 320 kbps.
  r.encoded_timeline.push_back({.second = 0,
                                .duration_ms = 1000,
                                .frames = 60,
                                .keyframes = 1,
                                .bytes = 40'000,
                                .encoded_kbps = 320,
                                .target_kbps = 8000,
                                .lowest_target_kbps = 8000});
  r.keep_awake_error = "IOPMAssertionCreateWithName failed with IOReturn -536870201";
  // The optional needs a value before the assignments through `->` below; on an empty one they
  // would be undefined behavior.
  r.input = input::runner::InputReport{};
  r.input->mode = input::InputMode::Log;
  r.input->client_capabilities = "a pen with pressure (4096 levels)";
  r.orientation.orientation = protocol::orientation::Orientation::Portrait;
  r.orientation.changed_to = protocol::orientation::Orientation::Landscape;
  r.security =
      session::SessionSecurity{.device_name = "Mia's iPad", .device_key = "ab12", .newly_paired = true, .video = {}};
  const Json j = to_json(r);
  EXPECT_EQ(j["duration_s"].dump(), "0.1");
  EXPECT_EQ(j["end_reason"], "orientation_changed");
  EXPECT_EQ(j["pipeline"]["host_latency"].dump(),
            R"({"count":3,"mean_us":2500.5,"p50_us":2400,"p95_us":2900,"p99_us":2950,"max_us":3000})");
  EXPECT_EQ(keys(j["pipeline"]["device_load"]),
            (std::vector<std::string>{"reports", "frames_delivered", "frames_dropped", "windows",
                                      "frame_rate_reductions", "reductions_undone", "frame_rate_restores",
                                      "failed_restores", "lowest_frame_rate_millihertz"}));
  EXPECT_EQ(j["encoded_timeline"].dump(),
            R"([{"second":0,"duration_ms":1000,"frames":60,"keyframes":1,"bytes":40000,"encoded_kbps":320,)"
            R"("target_kbps":8000,"lowest_target_kbps":8000}])");
  EXPECT_EQ(j["input"]["mode"], "log");
  EXPECT_EQ(j["input"]["client_capabilities"], "a pen with pressure (4096 levels)");
  EXPECT_EQ(j["orientation"]["orientation"], "portrait");
  EXPECT_EQ(j["orientation"]["changed_to"], "landscape");
  EXPECT_EQ(keys(j["security"]), (std::vector<std::string>{"device_name", "device_key", "newly_paired", "video"}));
  // The keys inside video belong to the sealed datagram's own to_json, so only its being an object
  // is checked here.
  EXPECT_TRUE(j["security"]["video"].is_object());
}

TEST(Report, TextsThatAreNotUtf8AreRepairedNeverThrown) {
  session::SessionReport r;
  // 0xFF and 0xFE cannot occur in UTF-8 at all, so each is a bad sequence of its own and the
  // expected text has two U+FFFD.
  r.end_reason = EndReason::pipeline_failed("encoder failed: \xff\xfe bad");
  // 0xC3 opens a two-byte sequence that the end of the string cuts off: one replacement.
  r.keep_awake_error = std::string("IOReturn \xc3");
  r.input = input::runner::InputReport{};
  // These are the first two bytes of a three-byte sequence. Cut off together they count as one bad
  // sequence, so one U+FFFD is expected, not two.
  r.input->stats.first_sink_error = "CGEvent \xe2\x82";
  std::string text;
  ASSERT_NO_THROW(text = pretty(to_json(r)));
  // Parsing the text back shows that it is well-formed JSON, and the parser would reject invalid
  // UTF-8 as well.
  const Json back = Json::parse(text);
  EXPECT_EQ(back["end_reason"]["pipeline_failed"], "encoder failed: \xef\xbf\xbd\xef\xbf\xbd bad");
  EXPECT_EQ(back["keep_awake_error"], "IOReturn \xef\xbf\xbd");
  EXPECT_EQ(back["input"]["stats"]["first_sink_error"], "CGEvent \xef\xbf\xbd");
  // Even a hand-built object with a broken text is written.
  Json raw = Json::object();
  // A lone continuation byte stored without the repair, so only the replace handler in pretty
  // keeps dump from throwing.
  raw["text"] = std::string("\x80");
  EXPECT_NO_THROW((void)pretty(raw));
}

}  // namespace
}  // namespace host_core::report
