// The rate controller's cost per receiver report at 10,000 reports a second
// (the clock is injected, so a simulated second takes what the reports cost).
// Its delay window holds the last 15 s of reports; the cost per report must
// stay flat as the window fills: second 15 within 1.5 times second 1.

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "transport/congestion.hpp"

namespace {

using transport::congestion::RateController;

constexpr std::uint64_t kReportsPerSecond = 10'000;
constexpr std::uint64_t kStepUs = 1'000'000 / kReportsPerSecond;

protocol::video::ReceiverReport report(std::mt19937& rng, std::uint32_t sequence) {
  protocol::video::ReceiverReport r;
  r.sequence = sequence;
  r.interval_us = static_cast<std::uint32_t>(kStepUs);
  r.bytes_received = 100;
  r.delay_samples = 4;
  r.delay_min_us = 20'000 + static_cast<std::uint32_t>(rng() % 5'000);  // jitter only: no congestion
  r.delay_max_us = r.delay_min_us;
  r.frame_timeout_ms = 150;
  return r;
}

// Each iteration: a controller brought to the start of second `range(0)`
// unmeasured, then that second's 10,000 reports measured.
void BM_RateControllerReportsInSecond(benchmark::State& state) {
  const auto second = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    std::mt19937 rng(7);
    RateController rc({1000, 20000, 8000}, 0);
    std::uint64_t now = 0;
    std::uint32_t sequence = 0;
    for (std::uint64_t i = 0; i < (second - 1) * kReportsPerSecond; ++i) {
      now += kStepUs;
      rc.add_sent_bytes(100);
      benchmark::DoNotOptimize(rc.on_report(report(rng, ++sequence), now));
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kReportsPerSecond; ++i) {
      now += kStepUs;
      rc.add_sent_bytes(100);
      benchmark::DoNotOptimize(rc.on_report(report(rng, ++sequence), now));
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["per_report"] = benchmark::Counter(static_cast<double>(state.iterations() * kReportsPerSecond),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RateControllerReportsInSecond)
    ->Arg(1)
    ->Arg(5)
    ->Arg(10)
    ->Arg(15)
    ->Arg(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
