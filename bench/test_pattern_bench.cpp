// Rendering one test frame. The pattern must render well above 60 Hz on one
// core, or the test source itself would distort every latency figure.

#include <benchmark/benchmark.h>

#include "host_core/test_pattern.hpp"

namespace {

void BM_RenderTestFrame(benchmark::State& state) {
  host_core::test_pattern::TestPattern pattern(static_cast<std::uint32_t>(state.range(0)),
                                               static_cast<std::uint32_t>(state.range(1)));
  for (auto _ : state) {
    auto pixels = pattern.advance();
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * state.range(1) * 4);
}
BENCHMARK(BM_RenderTestFrame)->Args({1920, 1080})->Args({2732, 2048})->Unit(benchmark::kMillisecond);

}  // namespace
