// The multiplexer's cost: datagram records through two multiplexers over a
// socketpair, the decoder alone on one core, and control round trips while
// video records flow.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "transport/mux.hpp"
#include "transport/testing/socket_pair.hpp"

namespace {

using namespace std::chrono_literals;
using transport::mux::MuxChannels;

constexpr std::size_t kDatagram = 1200;

std::pair<MuxChannels, MuxChannels> pair_over_socketpair() {
  auto ends = transport::testing::boxed_pair().value();
  return {transport::mux::open(std::move(ends.first), 1 << 16, 1 << 10).value(),
          transport::mux::open(std::move(ends.second), 1 << 16, 1 << 10).value()};
}

const protocol::control::ControlMessage kPing = protocol::control::Empty{};

// Batches of 1000 datagram records, each batch closed by a control record
// that arrives behind them; a consumer drains the datagrams meanwhile.
void BM_MuxDatagramThroughput(benchmark::State& state) {
  auto [a, b] = pair_over_socketpair();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::thread consumer([&, &b = b] {
    std::array<std::uint8_t, kDatagram> buf{};
    while (!stop) {
      auto n = b.datagram->recv(buf, 20ms);
      if (n.ok() && n->has_value()) received += **n;
    }
  });
  const base::Bytes datagram(kDatagram, 0x5a);
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      if (!a.datagram->send(datagram).ok()) state.SkipWithError("send failed");
    if (!a.control->send(kPing).ok()) state.SkipWithError("send failed");
    auto r = b.control->recv(10s);
    if (!r.ok() || !r->has_value()) state.SkipWithError("the batch did not arrive");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch * kDatagram);
  stop = true;
  consumer.join();
  state.counters["delivered_MB"] = static_cast<double>(received.load()) / 1e6;
}
BENCHMARK(BM_MuxDatagramThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reader thread's decoding work alone: 64 KiB reads of datagram records.
void BM_RecordDecoderDatagrams(benchmark::State& state) {
  base::Bytes stream = {'S', 'W', 'U', 'X', 0, 6};
  constexpr int kRecords = 4096;
  for (int i = 0; i < kRecords; ++i) {
    base::ByteWriter(stream).u8(1).u32(kDatagram);
    stream.resize(stream.size() + kDatagram, static_cast<std::uint8_t>(i));
  }
  for (auto _ : state) {
    transport::mux::RecordDecoder decoder;
    std::size_t records = 0;
    for (std::size_t at = 0; at < stream.size(); at += 65536) {
      decoder.push(base::ByteSpan(stream).subspan(at, std::min<std::size_t>(65536, stream.size() - at)));
      for (;;) {
        auto r = decoder.next_record();
        if (!r.ok() || !r->has_value()) break;
        benchmark::DoNotOptimize(**r);
        ++records;
      }
    }
    if (records != kRecords) state.SkipWithError("records lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_RecordDecoderDatagrams)->Unit(benchmark::kMicrosecond);

// A control message there and back while video datagrams flow the same way
// at the given rate (0: as fast as the multiplexer takes them).
void BM_ControlRoundTripWhileVideoFlows(benchmark::State& state) {
  const auto rate_mbps = state.range(0);
  auto [a, b] = pair_over_socketpair();
  std::atomic<bool> stop{false};
  std::thread echo([&, &b = b] {
    while (!stop) {
      auto r = b.control->recv(20ms);
      if (r.ok() && r->has_value()) (void)b.control->send(**r);
    }
  });
  std::thread drain([&, &b = b] {
    std::array<std::uint8_t, kDatagram> buf{};
    while (!stop) (void)b.datagram->recv(buf, 20ms);
  });
  std::thread video([&, &a = a] {
    const base::Bytes datagram(kDatagram, 0x11);
    const auto gap = rate_mbps > 0 ? std::chrono::nanoseconds(kDatagram * 8 * 1000 / rate_mbps)
                                   : std::chrono::nanoseconds(0);
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      (void)a.datagram->send(datagram);
      if (gap.count() > 0) {
        next += gap;
        std::this_thread::sleep_until(next);
      }
    }
  });
  for (auto _ : state) {
    if (!a.control->send(kPing).ok()) state.SkipWithError("send failed");
    auto r = a.control->recv(10s);
    if (!r.ok() || !r->has_value()) state.SkipWithError("no answer");
  }
  stop = true;
  echo.join();
  drain.join();
  video.join();
}
BENCHMARK(BM_ControlRoundTripWhileVideoFlows)->Arg(80)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
