// Cost of usage analytics on the paths that run with every engine state and
// every event: `Usage::on_state` for a state of 8 devices and 2 streaming
// sessions that yields no event (the steady case), and `Usage::record` with
// 500 events queued, the rewrite of the queue file included. The record runs
// twice: with the folder on the disk (each rewrite is flushed to it) and on
// a memory file system, where the flush is free and the code's own cost shows.

#include <benchmark/benchmark.h>
#include <atomic>
#include <filesystem>

#include "desktop/testing/temp_folder.hpp"
#include "desktop/usage.hpp"

namespace {

using nlohmann::json;

// Both benchmarks create a Usage in a temporary folder of their own and call it on one thread,
// with the setup done before the timed loop. The platform it runs on is replaced by fixed answers
// and a counting clock, so system lookups add no noise. One benchmark repeats an unchanging
// application state after two calls that let the streams start, and checks that the queue did not
// grow. The other fills the queue first and then times further records.
const usage_analytics::AnalyticsSettings kSettings{"0123456789abcdef0123456789abcdef",
                                                   usage_analytics::Region::Eu};

// The counter sits behind a shared pointer because the lambda outlives this function and copies of
// the platform must go on counting together. Each reading is one higher than the last, so no two
// events get the same time.
desktop::usage::Platform test_platform() {
  auto now = std::make_shared<std::atomic<std::uint64_t>>(1'767'225'600'000);
  desktop::usage::Platform p;
  p.facts = [] { return desktop::usage::desktop_facts("macOS 14.5"); };
  p.today = [] { return std::string("2026-01-01"); };
  // Hands out the same bytes on every call, which keeps the system's random source out of the
  // timing.
  p.random = [] { return std::optional<desktop::usage::RandomBytes>(desktop::usage::RandomBytes{}); };
  p.now = [now] { return now->fetch_add(1); };
  p.log = [](std::string_view) {};
  return p;
}

// One letter stands for one device: the same letter gives the same key in the paired list, the
// device list and the sessions, which is what ties their entries together.
json key_of(char c) { return "forget:" + std::string(64, c); }

// Letters a to h make eight devices, each present both as paired and as a device in reach. The
// model alternates with i, and the last link is usb for i = 0, 3 and 6 and wifi for the other
// five.
json eight_devices_two_sessions() {
  json paired = json::array();
  json devices = json::array();
  for (int i = 0; i < 8; ++i) {
    const char c = static_cast<char>('a' + i);
    paired.push_back({{"id", key_of(c)}, {"name", "Tablet"}, {"fingerprint", "AB:CD"},
                      {"pairedAtUnix", 1'700'000'000}, {"orientation", "ask"},
                      {"followRotation", true}, {"displayName", "Tablet"}, {"nickname", nullptr},
                      {"favorite", false}, {"model", i % 2 ? "iPad Pro" : "Galaxy Tab S9"},
                      {"panelWidth", 2732}, {"panelHeight", 2048}, {"lastConnectedUnix", 1'700'000'100},
                      {"lastLink", i % 3 ? "wifi" : "usb"}, {"video", "auto"}, {"frameRate", "auto"},
                      {"supportedVideo", {"h264", "hevc"}}, {"videoFallsBack", false}});
    // The JSON library reads a braced list as an object when each element is a pair led by a
    // string, and as an array otherwise. The nesting of the connections therefore matters: it
    // gives an array of two objects.
    devices.push_back({{"id", "net:" + std::string(16, c)}, {"name", "Tablet"}, {"model", "Tab"},
                       {"linkName", "Wi-Fi"}, {"detail", ""}, {"link", "wifi"},
                       {"batteryPercent", 80}, {"canConnect", true}, {"problem", nullptr},
                       {"displayName", "Tablet"}, {"pairedId", key_of(c)}, {"favorite", false},
                       {"action", "connect"}, {"fileTransferOff", false},
                       {"connections",
                        {{{"link", "wifi"}, {"id", "connect:net:" + std::string(16, c)}},
                         {{"link", "usb"}, {"id", "connect:usb:usbmux:0000" + std::string(4, c)}}}}});
  }
  // The start time and live numbers are constants, so repeated calls with this state show no
  // change between one and the next.
  const auto session = [](char c, const char* link) {
    return json{{"state", "streaming"}, {"device", "Tablet"}, {"displayName", "Tablet"},
                {"pairedId", key_of(c)}, {"link", link}, {"linkName", "Wi-Fi"}, {"line", "Streaming"},
                {"detail", nullptr}, {"problem", nullptr},
                {"stream", {{"codec", "HEVC"}, {"width", 2732}, {"height", 2048}, {"frameRate", 59.94}}},
                {"live", {{"framesPerSecond", 60.0}, {"megabitsPerSecond", 24.5}, {"hostLatencyMs", 8.0}}},
                {"canDisconnect", true}, {"orientation", "landscape"}, {"since", 1'700'000'000'000}};
  };
  return {{"hostName", "Mac"},
          {"engine", {{"state", "ready"}, {"mode", "extend"}, {"note", nullptr}, {"line", "Ready"}}},
          {"session", session('a', "wifi")},
          {"otherSessions", {session('b', "usb")}},
          {"maxDevices", 4},
          {"devices", devices},
          {"inputAllowed", true},
          {"pairing", nullptr},
          {"paired", paired},
          {"orientationPrompt", nullptr},
          {"network", {{"name", "Home"}, {"category", "private"}}}};
}

void BM_OnStateWithoutEvents(benchmark::State& state) {
  const desktop::testing::TempFolder dir("usage-bench");
  auto usage = desktop::usage::Usage::create(kSettings, true, {dir.path(), std::nullopt}, test_platform());
  const json app_state = eight_devices_two_sessions();
  usage->on_state(app_state);
  usage->on_state(app_state);  // the streams start here; from now on nothing changes
  // Counted after the two warm-up calls, so events caused by the streams starting are not held
  // against the timed loop.
  const auto queued = usage->queued().size();
  for (auto _ : state) usage->on_state(app_state);
  // Guards the meaning of the figure: had an event been queued, the loop would have timed more
  // than the steady case.
  if (usage->queued().size() != queued) state.SkipWithError("the steady state queued an event");
}
BENCHMARK(BM_OnStateWithoutEvents)->Unit(benchmark::kMicrosecond);

// The folder's parent decides which file system is measured; everything else is the same for both
// cases.
void BM_RecordWith500Queued(benchmark::State& state, const char* under) {
  const desktop::testing::TempFolder dir("usage-bench", under);
  auto usage = desktop::usage::Usage::create(kSettings, true, {dir.path(), std::nullopt}, test_platform());
  for (int i = 0; i < 500; ++i) usage->record(usage_analytics::AppOpened{false});
  for (auto _ : state) usage->record(usage_analytics::UpdateInstalled{"0.1.1"});
  // The timed records go into the same queue, so this shows how long it was when timing ended.
  state.counters["queued"] = static_cast<double>(usage->queued().size());
}
// The second argument becomes part of the benchmark's name, which tells the two results apart.
// /dev/shm is the memory file system on Linux.
BENCHMARK_CAPTURE(BM_RecordWith500Queued, disk, "/var/tmp")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RecordWith500Queued, memory, "/dev/shm")->Unit(benchmark::kMillisecond);

}  // namespace
