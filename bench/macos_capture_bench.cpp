// Capturing one frame at 1920 x 1080 and 2732 x 2048.
//
// BM_ScreenCapturePerFrame drives the stand-in's stream clock one display
// refresh at a time and takes each frame from the screen capturer. Counters:
// sim_convert_us, the stand-in's scaling and conversion of the display's
// picture into the stream's 4:2:0 buffer (what a Mac's window server does
// for ScreenCaptureKit, reported only); publish_us, the capturer's observer
// on the capture queue (the frame's checks, a retain, the slot); hand_out_us,
// the capturer handing the published frame to the pipeline; capturer_us,
// the two together: the capturer's own path, which copies no pixels.
//
// BM_TestPatternHandOut makes each test-pattern frame's pixel buffer and
// hands it out, beside a plain copy of the same frame into a buffer kept for
// it, in the same run. Counters: hand_out_us, copy_us and ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "host_core/test_pattern.hpp"
#include "macos_host/apple/capture.hpp"
#include "macos_host/apple/test_pattern.hpp"
#include "macsim/control.hpp"
#include "macsim/screen_capture_kit.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double mean_us(std::chrono::nanoseconds total, std::int64_t n) {
  return n ? std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(n) : 0;
}

void BM_ScreenCapturePerFrame(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  macsim::control().reset();
  macsim::control().change([&](macsim::Control& c) {
    c.displays = macsim::parse_displays(fmt::format("1:{}x{}@60", w, h)).value();
    c.stream.clock = macsim::StreamClock::kDriven;
  });
  auto capturer =
      macos_host::apple::capture::ScreenCapturer::start(1, w, h, 60'000, true, transport::clock::MonotonicClock());
  if (!capturer) {
    state.SkipWithError(capturer.error().message.c_str());
    return;
  }
  std::chrono::nanoseconds convert{0}, publish{0}, hand_out{0};
  std::int64_t n = 0;
  std::uint64_t seen = 0;  // trace entries looked at
  for (auto _ : state) {
    macsim::advance_stream_clock(16'666'667ns);
    // The stand-in traces the frame once the observer returned.
    auto delivered = macsim::wait_for_trace(
        [&](const macsim::TraceEntry& e) { return e.seq > seen && e.name == "stream frame delivered"; }, 10s);
    if (!delivered || delivered->detail["status"] != SCFrameStatusComplete) {
      state.SkipWithError("no complete frame");
      return;
    }
    seen = delivered->seq;
    const auto began = Clock::now();
    auto frame = (*capturer)->capture(0us);
    hand_out += Clock::now() - began;
    if (!frame || !*frame) {
      state.SkipWithError("the frame was not in the slot");
      return;
    }
    convert += std::chrono::nanoseconds(delivered->detail["convert_ns"].get<std::int64_t>());
    publish += std::chrono::nanoseconds(delivered->detail["output_ns"].get<std::int64_t>());
    ++n;
  }
  state.counters["sim_convert_us"] = mean_us(convert, n);
  state.counters["publish_us"] = mean_us(publish, n);
  state.counters["hand_out_us"] = mean_us(hand_out, n);
  state.counters["capturer_us"] = mean_us(publish + hand_out, n);
  capturer->reset();
  macsim::control().reset();
}
BENCHMARK(BM_ScreenCapturePerFrame)->Args({1920, 1080})->Args({2732, 2048})->Unit(benchmark::kMillisecond);

void BM_TestPatternHandOut(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  macsim::control().reset();
  macos_host::apple::test_pattern::TestPatternCapturer capturer(host_core::test_pattern::TestPattern(w, h),
                                                                transport::clock::MonotonicClock(), std::nullopt);
  const auto pixels = capturer.pattern().pixels();
  std::vector<std::uint8_t> copy(pixels.size());
  std::chrono::nanoseconds handing{0}, copying{0};
  std::int64_t n = 0;
  for (auto _ : state) {
    auto began = Clock::now();
    auto frame = capturer.hand_out();
    handing += Clock::now() - began;
    if (!frame) {
      state.SkipWithError(frame.error().text().c_str());
      return;
    }
    began = Clock::now();
    std::memcpy(copy.data(), pixels.data(), pixels.size());
    benchmark::ClobberMemory();
    copying += Clock::now() - began;
    ++n;
  }
  state.counters["hand_out_us"] = mean_us(handing, n);
  state.counters["copy_us"] = mean_us(copying, n);
  state.counters["ratio"] = mean_us(handing, n) / mean_us(copying, n);
}
BENCHMARK(BM_TestPatternHandOut)->Args({1920, 1080})->Args({2732, 2048})->Unit(benchmark::kMillisecond);

}  // namespace
