// Cost of cleaning crash reports: `Scrubber::text` over 64 KiB of log-like
// text with no learned names and with the full 512 (MB/s); `scrub_event` of
// a panic event of 64 frames and 40 images with 512 names learned (the panic
// hook waits at most 2 s for the whole report; the goal is a twentieth of
// it, 100 ms); and `add_names` of a state's 30 names with 512 already
// learned (the goal: under 100 µs), once with names already known (a state
// that did not change, the usual case) and once with 30 new ones.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/crash/scrub.hpp"

namespace {

using desktop::crash::scrub::LearnedName;
using desktop::crash::scrub::Scrubber;
using nlohmann::json;

// Builds the scrubber from a made-up environment and host names instead of the real ones, so the
// figures do not depend on who runs the benchmark or on which machine. Variables other than HOME
// and USER count as unset.
Scrubber alices_mac() {
  const desktop::crash::scrub::Environment env = [](const char* name) -> std::optional<std::string> {
    // A string_view, so that == compares the characters and not the pointers.
    const std::string_view n = name;
    if (n == "HOME") return "/Users/alice";
    if (n == "USER") return "alice";
    return std::nullopt;
  };
  const std::vector<std::string> hosts = {"Alice's MacBook Pro", "Alices-MacBook-Pro", "mac", "mac.lan"};
  return Scrubber::create(desktop::crash::scrub::candidates_of(env, hosts));
}

// Makes `count` distinct names numbered from `first`, so ranges that do not overlap share no name.
// The replacement word follows the number modulo 4: half are devices, a quarter networks and a
// quarter codes.
std::vector<LearnedName> names(int first, int count) {
  static const char* const kWords[] = {"<device>", "<device>", "<network>", "<code>"};
  std::vector<LearnedName> out;
  for (int i = first; i < first + count; ++i)
    out.push_back({"Galaxy Tab " + std::to_string(i), kWords[i % 4]});
  return out;
}

// Learns the names numbered 0 to count - 1; a count of 0 leaves the scrubber with the machine's
// own names alone.
Scrubber with_learned(int count) {
  auto s = alices_mac();
  s.add_names(names(0, count));
  return s;
}

// A line is over 160 characters long, so fewer than 400 lines fill the 64 KiB and the device
// numbers stay below 512. With 512 names learned, the device in each whole line is therefore a
// known one.
std::string log_text() {
  std::string text;
  for (int i = 0; text.size() < 64 * 1024; ++i) {
    text += "2026-01-01 12:00:" + std::to_string(10 + i % 50) + " session " + std::to_string(i) +
            ": streaming to Galaxy Tab " + std::to_string(i % 700) +
            " over Wi-Fi at 192.168.1." + std::to_string(i % 250) +
            ":5000, encoder h264 2732x2048 60 fps, log /Users/alice/Library/Logs/Sidewell/host.log\n";
  }
  // Cuts the last line short, so that the text is exactly 64 KiB.
  text.resize(64 * 1024);
  return text;
}

void BM_ScrubText(benchmark::State& state) {
  const auto scrubber = with_learned(static_cast<int>(state.range(0)));
  const std::string text = log_text();
  for (auto _ : state) benchmark::DoNotOptimize(scrubber.text(text));
  // Turns the time into a rate, which makes the runs with 0 and 512 names comparable as MB/s.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScrubText)->Arg(0)->Arg(512)->Unit(benchmark::kMillisecond);

// Mixes strings that hold personal details (the home path in the frames, a device name, an address
// and the user in the messages) with plain ones such as ids and module names, so the walk meets
// both kinds.
json panic_event() {
  json frames = json::array();
  for (int i = 0; i < 64; ++i) {
    frames.push_back({{"function", "sidewell::host::session::Session::run_" + std::to_string(i)},
                      {"symbol", "_ZN8sidewell4host7session7Session3run" + std::to_string(i) + "E"},
                      {"module", "sidewell::host::session"},
                      {"package", "/Applications/Sidewell.app/Contents/MacOS/sidewell"},
                      {"filename", "src/session.rs"},
                      {"abs_path", "/Users/alice/src/sidewell/src/session.rs"},
                      {"lineno", 100 + i},
                      {"instruction_addr", "0x10000" + std::to_string(i)},
                      {"in_app", true}});
  }
  json images = json::array();
  for (int i = 0; i < 40; ++i) {
    images.push_back({{"type", "symbolic"},
                      {"code_file", "/System/Library/Frameworks/Frame" + std::to_string(i) +
                                        ".framework/Versions/A/Frame" + std::to_string(i)},
                      {"debug_id", "00112233-4455-6677-8899-aabbccddeeff"},
                      {"code_id", "00112233445566778899aabbccddeeff"},
                      {"arch", "x86_64"},
                      {"image_addr", "0x7ff800000000"},
                      {"image_size", 65536}});
  }
  return {{"level", "fatal"},
          {"platform", "native"},
          {"message", "panicked at /Users/alice/src/sidewell/src/session.rs:120: streaming to Galaxy Tab 7 failed"},
          {"exception",
           {{"values",
             {{{"type", "panic"},
               {"value", "streaming to Galaxy Tab 7 at 192.168.1.20:5000 failed for alice"},
               {"stacktrace", {{"frames", frames}}},
               {"mechanism", {{"type", "panic"}, {"handled", false}}}}}}}},
          {"debug_meta", {{"images", images}}},
          {"contexts", {{"os", {{"type", "os"}, {"name", "macOS"}, {"version", "14.5"}}}}}};
}

// The event and the scrubber are built once, outside the timing, and stay const, so each turn
// cleans the same uncleaned event.
void BM_ScrubPanicEvent(benchmark::State& state) {
  const auto scrubber = with_learned(512);
  const json event = panic_event();
  for (auto _ : state) benchmark::DoNotOptimize(desktop::crash::scrub::scrub_event(event, scrubber));
}
BENCHMARK(BM_ScrubPanicEvent)->Unit(benchmark::kMillisecond);

void BM_AddNamesKnown(benchmark::State& state) {
  auto scrubber = with_learned(512);
  // Numbers 482 to 511, the last 30 that with_learned(512) added.
  const auto state_names = names(482, 30);  // among the 512 learned
  bool added = false;
  for (auto _ : state) added |= scrubber.add_names(state_names);
  // One true result in any turn is kept by |=, and would mean that the time includes adding a
  // name.
  if (added) state.SkipWithError("a known name was added");
}
BENCHMARK(BM_AddNamesKnown)->Unit(benchmark::kMicrosecond);

void BM_AddNamesNew(benchmark::State& state) {
  auto scrubber = with_learned(512);
  // A pool far larger than 512 names: each batch was forgotten long ago.
  std::vector<std::vector<LearnedName>> batches;
  // 64 batches of 30 are 1920 names, numbered 1000 to 2919, clear of the learned 0 to 511. A batch
  // comes round again after 63 others, 1890 names later.
  for (int b = 0; b < 64; ++b) batches.push_back(names(1'000 + 30 * b, 30));
  std::size_t next = 0;
  bool all_added = true;
  for (auto _ : state) {
    // &= does not short-circuit, so add_names runs in every turn even after one has returned
    // false.
    all_added &= scrubber.add_names(batches[next]);
    next = (next + 1) % batches.size();
  }
  if (!all_added) state.SkipWithError("a batch held no new name");
}
BENCHMARK(BM_AddNamesNew)->Unit(benchmark::kMicrosecond);

}  // namespace
