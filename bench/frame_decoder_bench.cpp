// The control-frame decoder as a reader drives it: 4,096-byte reads of small
// sealed frames (22 bytes: the length, the tag and a 17-byte sealed body),
// frames running across the reads' ends. Goal: at least 1 GB/s.

#include <benchmark/benchmark.h>

#include "protocol/control.hpp"

namespace {

using namespace protocol::control;

void BM_FrameDecoderSmallSealedFrames(benchmark::State& state) {
  constexpr std::size_t kRead = 4096;
  const auto frame = encode_frame(Sealed{base::Bytes(17, 0xA5)}).value();
  // 2,048 frames are 11 reads exactly, so the stream can go round and round.
  base::Bytes stream;
  for (int i = 0; i < 2048; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
  FrameDecoder decoder;
  std::size_t at = 0;
  std::size_t messages = 0;
  for (auto _ : state) {
    decoder.push(std::span(stream).subspan(at, kRead));
    at = (at + kRead) % stream.size();
    for (;;) {
      auto next = decoder.next_message();
      if (!next.ok()) {
        state.SkipWithError("a frame did not decode");
        return;
      }
      if (!next->has_value()) break;
      benchmark::DoNotOptimize(next);
      ++messages;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRead));
  state.counters["frames"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameDecoderSmallSealedFrames);

}  // namespace

namespace {

// The same frames' bodies decoded one by one without the decoder: what the
// messages themselves cost (the sealed body's own buffer, the message record),
// against which the decoder's framing shows.
void BM_DecodeMessageSmallSealedBodies(benchmark::State& state) {
  const auto frame = encode_frame(Sealed{base::Bytes(17, 0xA5)}).value();
  const auto body = std::span(frame).subspan(4);
  for (auto _ : state) {
    auto message = decode_message(body);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeMessageSmallSealedBodies);

}  // namespace
