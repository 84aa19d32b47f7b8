// Cost of the secure transport's hot paths: sealing and opening 1200-byte
// video datagrams (a 1176-byte payload), and a whole XX handshake. The
// allocation counters cover both operator new and OpenSSL's own allocator.

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/random.hpp"
#include "transport/datagram.hpp"
#include "transport/secure/detail/crypto.hpp"
#include "transport/secure/handshake.hpp"
#include "transport/secure/keys.hpp"
#include "transport/secure/sealed_datagram.hpp"

namespace {

// Shared by the OpenSSL hooks and operator new below. Its constant initial value is in place
// before dynamic initialisers run, so allocations made during start-up are counted too. Relaxed
// order is enough because it is only a tally.
std::atomic<std::uint64_t> g_allocations{0};

void* counting_malloc(std::size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
// Each call counts as one allocation, even when the block grows in place.
void* counting_realloc(void* p, std::size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
// Frees leave the count alone: it tells how many allocations were made, not how many are live.
void counting_free(void* p, const char*, int) { std::free(p); }

// Before any OpenSSL call of this process.
const bool g_openssl_counted = CRYPTO_set_mem_functions(counting_malloc, counting_realloc, counting_free) == 1;

}  // namespace

// GCC takes the replaced operator new for the library's and warns on free().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace transport;
using secure::sealed_datagram::SealedDatagram;
constexpr std::size_t kPayload = secure::sealed_datagram::kMaxPayload;
constexpr std::size_t kDatagram = secure::sealed_datagram::kMaxSealed;

secure::keys::Key random_key() {
  secure::keys::Key key;
  base::fill_random(key.span());
  return key;
}

// Hands each sent datagram to the next receive: a loopback of one slot.
struct Slot {
  std::array<std::uint8_t, kDatagram + 1> bytes{};
  std::size_t size = 0;
};

// Neither direction checks sizes: a sent datagram must fit the slot's array, and the receive
// buffer must hold what the slot has. The slot is borrowed, so it has to outlive the channel; the
// benchmarks declare it first.
class SlotChannel final : public datagram::DatagramChannel {
 public:
  explicit SlotChannel(Slot& slot) : slot_(slot) {}
  base::Result<void, TransportError> send(base::ByteSpan d) override {
    std::copy(d.begin(), d.end(), slot_.bytes.begin());
    slot_.size = d.size();
    return base::ok;
  }
  base::Result<std::optional<std::size_t>, TransportError> recv(base::MutableByteSpan buf,
                                                               std::chrono::microseconds) override {
    // Never waits and does not empty the slot, so a second receive without a send in between hands
    // out the same bytes again.
    std::copy_n(slot_.bytes.begin(), slot_.size, buf.begin());
    return std::optional<std::size_t>(slot_.size);
  }

 private:
  Slot& slot_;
};

// The caller reads the counter after its warm-up call, so one-time set-up is left out. The
// difference is divided by the iterations: 2000 allocations over 1000 iterations show as 2.
void report(benchmark::State& state, std::uint64_t allocations_before) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagram));
  state.counters["allocs_per_datagram"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - allocations_before), benchmark::Counter::kAvgIterations);
  // 0 means OpenSSL refused the hooks, and the allocation figure then covers operator new alone.
  state.counters["openssl_counted"] = g_openssl_counted ? 1 : 0;
}

// The cipher alone, for comparison with the channel's own cost.
void BM_CipherOnly1200(benchmark::State& state) {
  auto key = random_key();
  secure::detail::ChaChaPoly cipher(key.span());
  std::array<std::uint8_t, kDatagram> buf{};
  std::uint64_t n = 0;
  for (auto _ : state) {
    // The datagram's layout: 8 bytes in front, 1176 of payload and a 16-byte tag at the end, 1200
    // together.
    auto data = std::span(buf).subspan(8, kPayload);
    benchmark::DoNotOptimize(cipher.seal(secure::keys::nonce(n++), {}, data, std::span(buf).last<16>()));
  }
  // Counts the whole datagram, not just the payload, so the rate compares directly with the other
  // benchmarks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagram));
}
BENCHMARK(BM_CipherOnly1200);

void BM_Seal1200(benchmark::State& state) {
  Slot slot;
  auto key = random_key();
  SealedDatagram channel(std::make_unique<SlotChannel>(slot), key, key);
  std::vector<std::uint8_t> payload(kPayload, 0x5a);
  benchmark::DoNotOptimize(channel.send(payload).ok());  // first use makes the cipher context
  std::uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(channel.send(payload).ok());
  report(state, before);
}
BENCHMARK(BM_Seal1200);

void BM_Open1200(benchmark::State& state) {
  // Sealed up front with distinct counters; a fresh receiver (fresh window)
  // each time the ring comes round, outside the timing.
  constexpr std::size_t kRing = 4096;
  auto key = random_key();
  Slot slot;
  std::vector<Slot> ring(kRing);
  {
    // One sealer fills the whole ring, so its counter runs on from slot to slot; the shared key
    // lets the receivers below open the result.
    SealedDatagram sealer(std::make_unique<SlotChannel>(slot), key, key);
    std::vector<std::uint8_t> payload(kPayload, 0x5a);
    for (auto& s : ring) {
      (void)sealer.send(payload);
      s = slot;
    }
  }
  std::array<std::uint8_t, kDatagram> out{};
  std::unique_ptr<SealedDatagram> channel;
  // Starting at the end makes the first iteration build the receiver, as the channel is still
  // null.
  std::size_t next = kRing;
  for (auto _ : state) {
    if (next == kRing) {
      state.PauseTiming();
      channel = std::make_unique<SealedDatagram>(std::make_unique<SlotChannel>(slot), key, key);
      slot = ring[0];
      (void)channel->recv(out, {});  // first use makes the cipher context
      // Slot 0 went to the untimed warm-up, so each receiver opens slots 1 to 4095 under the
      // clock. Going round again with the same receiver would present counters it has already
      // seen.
      next = 1;
      state.ResumeTiming();
    }
    // This copy is inside the timing, along with the open.
    slot = ring[next++];
    auto got = channel->recv(out, {});
    benchmark::DoNotOptimize(got.ok() && got->has_value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagram));
}
BENCHMARK(BM_Open1200);

void BM_SealThenOpen1200(benchmark::State& state) {
  Slot slot;
  auto key = random_key();
  // Both ends share one slot, so each send must be received before the next overwrites it.
  SealedDatagram sender(std::make_unique<SlotChannel>(slot), key, key);
  SealedDatagram receiver(std::make_unique<SlotChannel>(slot), key, key);
  std::vector<std::uint8_t> payload(kPayload, 0x5a);
  std::array<std::uint8_t, kDatagram> out{};
  (void)sender.send(payload);
  (void)receiver.recv(out, {});
  std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sender.send(payload).ok());
    auto got = receiver.recv(out, {});
    benchmark::DoNotOptimize(got.ok());
  }
  report(state, before);
}
BENCHMARK(BM_SealThenOpen1200);

void BM_Handshake(benchmark::State& state) {
  auto host = secure::keys::Identity::generate();
  auto device = secure::keys::Identity::generate();
  for (auto _ : state) {
    // The device initiates and the host responds. Both states are built anew each time, because
    // establish takes them over at the end; the identities are made once, outside the timing.
    auto i = secure::handshake::builder_state(device.secret(), false);
    auto r = secure::handshake::builder_state(host.secret(), true);
    base::Bytes m1, m2, m3;
    (void)i->write_message({}, m1);
    (void)r->read_message(m1);
    (void)r->write_message({}, m2);
    (void)i->read_message(m2);
    (void)i->write_message({}, m3);
    (void)r->read_message(m3);
    auto host_side = secure::handshake::establish(std::move(*r), true);
    auto device_side = secure::handshake::establish(std::move(*i), false);
    benchmark::DoNotOptimize(host_side.ok() && device_side.ok());
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

}  // namespace
