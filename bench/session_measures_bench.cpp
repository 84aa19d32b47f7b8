// The pipeline records five latencies per frame and summarises each once per
// session, over up to 216,000 samples (an hour at 60 frames per second).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "host_core/encoded_series.hpp"
#include "telemetry/telemetry.hpp"

namespace {

void BM_RecordFullRecorder(benchmark::State& state) {
  telemetry::LatencyRecorder r;
  for (std::size_t i = 0; i < telemetry::LatencyRecorder::kDefaultBound; ++i) r.record(i);
  std::uint64_t v = 0;
  for (auto _ : state) {
    r.record(v++ * 2654435761u % 40'000);
  }
  benchmark::DoNotOptimize(r.size());
}
BENCHMARK(BM_RecordFullRecorder);

void BM_SummaryOfAnHour(benchmark::State& state) {
  telemetry::LatencyRecorder r;
  std::uint64_t v = 1;
  for (std::size_t i = 0; i < telemetry::LatencyRecorder::kDefaultBound; ++i) {
    v = v * 6364136223846793005u + 1442695040888963407u;
    r.record((v >> 33) % 40'000);
  }
  for (auto _ : state) benchmark::DoNotOptimize(r.summary());
}
BENCHMARK(BM_SummaryOfAnHour)->Unit(benchmark::kMillisecond);

void BM_EncodedSeriesFrame(benchmark::State& state) {
  host_core::encoded_series::EncodedSeries s;
  std::int64_t t = 0;
  for (auto _ : state) {
    // 60 frames a second, wrapping inside the first hour.
    s.record_frame(std::chrono::microseconds(t), 20'000, false);
    t = (t + 16'667) % 3'600'000'000;
  }
}
BENCHMARK(BM_EncodedSeriesFrame);

}  // namespace
