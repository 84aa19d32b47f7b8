// The video sender's cost per frame: fragmenting, parity, sealing and
// bookkeeping, against sealing the same datagrams alone. A channel that
// discards isolates our cost; loopback UDP adds the system calls.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <new>
#include <optional>

#include "transport/secure/sealed_datagram.hpp"
#include "transport/sender.hpp"
#include "transport/testing/manual_clock.hpp"
#include "transport/testing/video_receiver.hpp"
#include "transport/udp.hpp"

// Every allocation in the process is counted, so a benchmark can show how
// many one frame costs.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// GCC takes a replaced operator new for the built-in one and warns that
// free() does not match it; here both sides are ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace transport;
using namespace std::chrono_literals;

constexpr std::uint32_t kSession = 42;

// Swallows every datagram (keeping copies when asked) and hands out queued
// ones to recv.
class BenchChannel final : public datagram::DatagramChannel {
 public:
  explicit BenchChannel(bool keep = false) : keep_(keep) {}
  base::Result<void, TransportError> send(base::ByteSpan d) override {
    benchmark::DoNotOptimize(d.data());
    if (keep_) sent.emplace_back(d.begin(), d.end());
    return base::ok;
  }
  base::Result<std::optional<std::size_t>, TransportError> recv(base::MutableByteSpan buffer,
                                                                std::chrono::microseconds) override {
    if (inbound.empty()) return std::optional<std::size_t>();
    const base::Bytes d = std::move(inbound.front());
    inbound.pop_front();
    std::copy(d.begin(), d.end(), buffer.begin());
    return std::optional<std::size_t>(d.size());
  }
  std::deque<base::Bytes> inbound;
  std::vector<base::Bytes> sent;

 private:
  bool keep_;
};

enum class Fec { Off, AutoClean, AutoLossy, Fixed4 };

sender::SenderConfig config_for(Fec fec) {
  sender::SenderConfig c;
  c.fec = fec == Fec::Off ? fec::FecMode::off() : fec == Fec::Fixed4 ? *fec::FecMode::fixed(4) : fec::FecMode::automatic();
  return c;
}

const char* label(Fec fec) {
  switch (fec) {
    case Fec::Off: return "fec=off";
    case Fec::AutoClean: return "fec=auto(clean)";
    case Fec::AutoLossy: return "fec=auto(3% loss)";
    case Fec::Fixed4: return "fec=4";
  }
  return "";
}

sender::EncodedFrame make_frame(std::size_t length) {
  sender::EncodedFrame f;
  f.data.resize(length);
  for (std::size_t i = 0; i < length; ++i) f.data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  f.keyframe = true;
  f.capture_us = 1;
  return f;
}

// A receiver report of 3 percent loss, which makes automatic parity use groups of 8.
base::Bytes lossy_report() {
  protocol::video::ReceiverReport r;
  r.interval_us = 100'000;
  r.fragments_expected = 100;
  r.fragments_lost = 3;
  r.frame_timeout_ms = 150;
  base::Bytes out;
  (void)protocol::video::encode_datagram({kSession, r}, out);
  return out;
}

// The host's end of a sealed link, or with `device` the device's (keys swapped).
std::unique_ptr<datagram::DatagramChannel> sealed(std::unique_ptr<datagram::DatagramChannel> inner,
                                                  bool device = false) {
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  a.fill(1);
  b.fill(2);
  if (device) std::swap(a, b);
  return std::make_unique<secure::sealed_datagram::SealedDatagram>(
      std::move(inner), secure::keys::Key(std::span<const std::uint8_t, 32>(a)),
      secure::keys::Key(std::span<const std::uint8_t, 32>(b)));
}

// The loss report as the device's sealed channel sends it.
base::Bytes sealed_lossy_report() {
  auto capture = std::make_unique<BenchChannel>(true);
  auto* seen = capture.get();
  auto device = sealed(std::move(capture), true);
  (void)device->send(lossy_report());
  return seen->sent.front();
}

// A sender over `channel` that has taken the loss report (`report`, as the
// channel expects it) when `fec` asks for it.
std::unique_ptr<sender::VideoSender> make_sender(std::unique_ptr<datagram::DatagramChannel> channel,
                                                 std::deque<base::Bytes>& inbound, Fec fec,
                                                 const testing::ManualClock& time, base::Bytes report) {
  auto s = std::make_unique<sender::VideoSender>(std::move(channel), kSession, time.clock(), config_for(fec));
  if (fec == Fec::AutoLossy) {
    inbound.push_back(std::move(report));
    auto taken = s->poll_feedback(0us);
    if (!taken.ok() || !taken->has_value() || !(*taken)->is<sender::Feedback::ReportApplied>()) std::abort();
  }
  return s;
}

void run_sends(benchmark::State& state, sender::VideoSender& s, const sender::EncodedFrame& frame) {
  // Warm the history up to its steady size first.
  for (int i = 0; i < 40; ++i) (void)s.send(frame);
  const std::uint64_t before = g_allocations.load();
  std::uint64_t frames = 0;
  for (auto _ : state) {
    auto r = s.send(frame);
    benchmark::DoNotOptimize(r);
    ++frames;
  }
  const double datagrams = static_cast<double>(s.stats().fragments + s.stats().parity_datagrams) /
                           static_cast<double>(s.stats().frames);
  state.counters["allocs/frame"] = static_cast<double>(g_allocations.load() - before) / static_cast<double>(frames);
  state.counters["datagrams/frame"] = datagrams;
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * frame.data.size()));
}

// VideoSender::send over sealing over a channel that discards.
void BM_SendSealed(benchmark::State& state) {
  const auto fec = static_cast<Fec>(state.range(1));
  state.SetLabel(label(fec));
  auto channel = std::make_unique<BenchChannel>();
  auto& inbound = channel->inbound;
  testing::ManualClock time(1);
  auto s = make_sender(sealed(std::move(channel)), inbound, fec, time, sealed_lossy_report());
  run_sends(state, *s, make_frame(static_cast<std::size_t>(state.range(0))));
}

// The same without sealing: the sender's own work alone.
void BM_SendPlain(benchmark::State& state) {
  const auto fec = static_cast<Fec>(state.range(1));
  state.SetLabel(label(fec));
  auto channel = std::make_unique<BenchChannel>();
  auto& inbound = channel->inbound;
  testing::ManualClock time(1);
  auto s = make_sender(std::move(channel), inbound, fec, time, lossy_report());
  run_sends(state, *s, make_frame(static_cast<std::size_t>(state.range(0))));
}

// The pipeline's path: the frame is handed over (moved in), so the sender
// copies nothing but each fragment into its datagram. The copy made for each
// iteration is outside the timing.
void BM_SendSealedMovedIn(benchmark::State& state) {
  const auto fec = static_cast<Fec>(state.range(1));
  state.SetLabel(label(fec));
  auto channel = std::make_unique<BenchChannel>();
  auto& inbound = channel->inbound;
  testing::ManualClock time(1);
  auto s = make_sender(sealed(std::move(channel)), inbound, fec, time, sealed_lossy_report());
  const sender::EncodedFrame frame = make_frame(static_cast<std::size_t>(state.range(0)));
  for (int i = 0; i < 40; ++i) (void)s->send(frame);
  std::uint64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sender::EncodedFrame handed = frame;
    state.ResumeTiming();
    auto r = s->send(std::move(handed));
    benchmark::DoNotOptimize(r);
    ++frames;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * frame.data.size()));
}

// Sealing alone, of exactly the datagrams the sender sends for the frame.
void BM_SealOnly(benchmark::State& state) {
  const auto fec = static_cast<Fec>(state.range(1));
  state.SetLabel(label(fec));
  std::vector<base::Bytes> datagrams;
  {
    auto capture = std::make_unique<BenchChannel>(true);
    auto* seen = capture.get();
    testing::ManualClock time(1);
    auto s = make_sender(std::move(capture), seen->inbound, fec, time, lossy_report());
    (void)s->send(make_frame(static_cast<std::size_t>(state.range(0))));
    datagrams = std::move(seen->sent);
  }
  auto channel = sealed(std::make_unique<BenchChannel>());
  std::uint64_t frames = 0;
  for (auto _ : state) {
    for (const auto& d : datagrams) (void)channel->send(d);
    ++frames;
  }
  state.counters["datagrams/frame"] = static_cast<double>(datagrams.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * static_cast<std::uint64_t>(state.range(0))));
}

// Over real loopback UDP: a device socket opens the path; what it is sent
// piles up in its buffer and the kernel drops the rest.
void BM_SendSealedUdp(benchmark::State& state) {
  const auto fec = static_cast<Fec>(state.range(1));
  state.SetLabel(label(fec));
  const auto loopback = net::IpAddr::v4(127, 0, 0, 1);
  auto host = udp::UdpChannel::bind_host(net::SocketAddr{loopback, 0}, loopback);
  auto device = udp::UdpSocket::bind(net::SocketAddr{loopback, 0});
  if (!host.ok() || !device.ok()) {
    state.SkipWithError("cannot bind loopback UDP");
    return;
  }
  auto host_addr = (*host)->local_addr();
  const base::Bytes hello = {1};
  if (!host_addr.ok() || !device->send_to(hello, *host_addr).ok()) {
    state.SkipWithError("cannot reach loopback UDP");
    return;
  }
  std::array<std::uint8_t, 1500> buffer{};
  auto got = (*host)->recv(buffer, 1s);
  if (!got.ok() || !got->has_value()) {
    state.SkipWithError("no datagram on loopback UDP");
    return;
  }
  (*host)->confirm_peer();
  testing::ManualClock time(1);
  sender::VideoSender s(sealed(std::move(*host)), kSession, time.clock(), config_for(fec));
  run_sends(state, s, make_frame(static_cast<std::size_t>(state.range(0))));
}

void Arguments(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : {10 * 1024, 40 * 1024, 200 * 1024, 1024 * 1024}) {
    for (Fec fec : {Fec::Off, Fec::AutoClean, Fec::AutoLossy, Fec::Fixed4}) b->Args({size, static_cast<std::int64_t>(fec)});
  }
  b->ArgNames({"bytes", "fec"});
}

void OffAndFixedArguments(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : {10 * 1024, 40 * 1024, 200 * 1024, 1024 * 1024}) {
    for (Fec fec : {Fec::Off, Fec::Fixed4}) b->Args({size, static_cast<std::int64_t>(fec)});
  }
  b->ArgNames({"bytes", "fec"});
}

BENCHMARK(BM_SealOnly)->Apply(Arguments);
BENCHMARK(BM_SendSealed)->Apply(Arguments);
BENCHMARK(BM_SendPlain)->Apply(Arguments);
BENCHMARK(BM_SendSealedMovedIn)->Apply(OffAndFixedArguments);
BENCHMARK(BM_SendSealedUdp)->Apply(OffAndFixedArguments);

}  // namespace
