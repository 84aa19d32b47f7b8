// Turning one encoder sample into an Annex B access unit, next to a plain
// copy of the same bytes: the conversion runs once per frame on the encoder's
// callback and should cost little more than copying the frame.
//
// The samples look like a hardware encoder's: coded slices of random bytes
// with emulation prevention (no 00 00 0x inside a unit), behind 4-byte
// lengths, the parameter sets kept apart.

#include <benchmark/benchmark.h>

#include <random>

#include "macos_host/bitstream.hpp"

namespace {

using macos_host::bitstream::access_unit_from_avcc;

base::Bytes slice(std::uint8_t header, std::size_t size, std::mt19937& random) {
  base::Bytes unit{header};
  int zeros = 0;
  while (unit.size() < size) {
    auto b = static_cast<std::uint8_t>(random());
    if (zeros == 2 && b <= 3) {
      unit.push_back(0x03);
      zeros = 0;
    }
    unit.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (unit.back() == 0) unit.back() = 0x80;
  return unit;
}

base::Bytes sample_of(const std::vector<base::Bytes>& units) {
  base::Bytes out;
  for (const auto& u : units) {
    const auto n = static_cast<std::uint32_t>(u.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

struct Samples {
  base::Bytes keyframe;  // SEI and four IDR slices, 500 KB
  base::Bytes delta;     // one P slice, 40 KB
  base::Bytes prefix;
};

const Samples& samples() {
  static const Samples s = [] {
    std::mt19937 random(7);
    Samples out;
    std::vector<base::Bytes> key = {slice(0x06, 40, random)};
    for (int i = 0; i < 4; ++i) key.push_back(slice(0x65, 125'000, random));
    out.keyframe = sample_of(key);
    out.delta = sample_of({slice(0x41, 40'000, random)});
    const base::Bytes sps = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27, 0xe5, 0x84};
    const base::Bytes pps = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
    const std::vector<base::ByteSpan> sets = {sps, pps};
    out.prefix = macos_host::bitstream::parameter_sets_annex_b(sets);
    return out;
  }();
  return s;
}

const base::Bytes& pick(std::int64_t which) { return which == 0 ? samples().keyframe : samples().delta; }

void BM_AccessUnitFromAvcc(benchmark::State& state) {
  const base::Bytes& sample = pick(state.range(0));
  const bool hint = state.range(0) == 0;
  for (auto _ : state) {
    auto au = access_unit_from_avcc(protocol::Codec::H264, sample, 4, hint, samples().prefix);
    benchmark::DoNotOptimize(au.value().bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample.size()));
  state.SetLabel(hint ? "500 KB keyframe" : "40 KB delta");
}
BENCHMARK(BM_AccessUnitFromAvcc)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CopyOfTheSample(benchmark::State& state) {
  const base::Bytes& sample = pick(state.range(0));
  for (auto _ : state) {
    base::Bytes copy(sample.begin(), sample.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample.size()));
  state.SetLabel(state.range(0) == 0 ? "500 KB keyframe" : "40 KB delta");
}
BENCHMARK(BM_CopyOfTheSample)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {
// The split of a converted unit on its own: where the conversion's time goes
// beyond the copy.
void BM_ScanOnly(benchmark::State& state) {
  auto au = access_unit_from_avcc(protocol::Codec::H264, pick(state.range(0)), 4, false, {}).value();
  for (auto _ : state) {
    auto units = macos_host::bitstream::annex_b_nal_units(au.bytes);
    benchmark::DoNotOptimize(units.data());
  }
}
BENCHMARK(BM_ScanOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
}  // namespace
