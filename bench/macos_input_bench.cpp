// Touch and the cursor on the simulated Mac. A touch move goes through the
// platform's sink to the posted event (a 240 Hz pen needs 240 a second; the
// goal is 100,000 on one thread with the trace off); a cursor position is
// sampled every 2 ms and must cost at most 10 us; the shape of a 32 x 32
// cursor is converted at most every 33 ms.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "macos_host/apple/cursor.hpp"
#include "macos_host/apple/input.hpp"
#include "macsim/control.hpp"
#include "transport/clock.hpp"

namespace {

using protocol::input::TouchPhase;

// The main display and a HiDPI one to its right; nothing kept in the trace.
void quiet_mac() {
  macsim::control().reset();
  macsim::control().change([](macsim::Control& c) {
    c.displays = macsim::parse_displays("1:1920x1080@60;2:2880x1800@60:hidpi").value();
    c.trace = false;
  });
}

void BM_TouchMoveToPostedEvent(benchmark::State& state) {
  quiet_mac();
  macos_host::apple::input::PointerShare share;
  macos_host::apple::input::MacInput sink(share);
  std::vector<host_core::input::DesktopContact> frame{{std::nullopt, 0, 2000, 100, true, TouchPhase::Down}};
  if (!sink.touch(0, frame).ok()) state.SkipWithError("the down was not posted");
  frame[0].phase = TouchPhase::Move;
  std::int32_t step = 0;
  for (auto _ : state) {
    frame[0].x = 1920 + (step & 1023);
    frame[0].y = step & 511;
    ++step;
    auto posted = sink.touch(0, frame);
    benchmark::DoNotOptimize(posted);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TouchMoveToPostedEvent);

// Polls at the 2 ms cadence on a driven clock, the shape read again every
// 33 ms among them as in a session.
void BM_CursorSample(benchmark::State& state) {
  quiet_mac();
  auto now = std::make_shared<std::atomic<std::uint64_t>>(0);
  macos_host::apple::cursor::CursorSource source(2, transport::clock::MonotonicClock::driven_by(now),
                                                 [&](std::uint64_t us) { now->fetch_add(us); });
  for (auto _ : state) {
    auto sample = source.poll(std::chrono::milliseconds(20));
    benchmark::DoNotOptimize(sample);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CursorSample)->Unit(benchmark::kMicrosecond);

// The 16-point arrow at 2x: 32 x 32 pixels read, drawn, un-premultiplied and
// made a new image (nothing kept to compare with).
void BM_CursorShape32(benchmark::State& state) {
  quiet_mac();
  for (auto _ : state) {
    auto shape = macos_host::apple::cursor::read_shape(2, nullptr);
    if (!shape || shape->width != 32) state.SkipWithError("no 32 x 32 shape");
    benchmark::DoNotOptimize(shape);
  }
}
BENCHMARK(BM_CursorShape32)->Unit(benchmark::kMicrosecond);

}  // namespace
