/*
 * Seals each outgoing datagram under its own counter and opens incoming ones, dropping replays and
 * forgeries without ending the wait. A send claims a counter atomically, builds counter,
 * ciphertext and tag in one stack buffer, and takes a lock only for the cipher. A receive checks
 * length, then replay window, then authentication, and only after that records the counter and
 * copies the payload out. That order matters: an unauthenticated counter must not move the window.
 * Both paths add to shared atomic counters.
 */
#include "transport/secure/sealed_datagram.hpp"

#include <algorithm>
#include <limits>

#include "protocol/error.hpp"

namespace transport::secure::sealed_datagram {
namespace {

using Clock = std::chrono::steady_clock;

// The window is a ring of 4096 bits in 64 words, so counters 4096 apart share a bit. Counter 5000
// falls in word 14 (78 % 64), bit 8, and so does 904.
std::size_t word_of(std::uint64_t counter) { return (counter / 64) % (kWindowCounters / 64); }
std::uint64_t bit_of(std::uint64_t counter) { return std::uint64_t{1} << (counter % 64); }

}  // namespace

nlohmann::ordered_json to_json(const SealStats& stats) {
  // ordered_json keeps insertion order, so the order of these lines is the order of the keys in
  // the output.
  nlohmann::ordered_json out;
  out["rejected"] = stats.rejected;
  out["replayed"] = stats.replayed;
  out["sealed"] = stats.sealed;
  out["sealed_bytes"] = stats.sealed_bytes;
  out["seal_ns"] = stats.seal_ns;
  out["opened"] = stats.opened;
  out["opened_bytes"] = stats.opened_bytes;
  out["open_ns"] = stats.open_ns;
  return out;
}

SealStats SealCounters::snapshot() const {
  // Filled by position, so the order must match the fields of SealStats.
  return SealStats{rejected.load(), replayed.load(), sealed.load(),     sealed_bytes.load(),
                   seal_ns.load(),  opened.load(),   opened_bytes.load(), open_ns.load()};
}

std::uint64_t nanos_since(Clock::time_point start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  // A start in the future gives a negative count, which the cast below would turn into a huge one.
  if (elapsed <= 0) return 0;
  return static_cast<std::uint64_t>(elapsed);
}

SealedDatagram::SealedDatagram(std::unique_ptr<datagram::DatagramChannel> inner, const keys::Key& send_key,
                               const keys::Key& recv_key)
    : inner_(std::move(inner)), seal_cipher_(send_key.span()), receive_(recv_key) {}

base::Result<void, TransportError> SealedDatagram::send(base::ByteSpan payload) {
  if (payload.empty() || payload.size() > kMaxPayload)
    return base::Err{TransportError::protocol(protocol::ProtocolError::too_long(payload.size(), kMaxPayload))};

  std::uint64_t counter = send_counter_.load(std::memory_order_relaxed);
  // A plain fetch_add would wrap past the limit and repeat nonces. A failed exchange reloads
  // `counter`, so the limit is tested again before each attempt, and once it is reached all later
  // sends give Closed. Relaxed order is enough because only uniqueness matters.
  do {
    if (counter == std::numeric_limits<std::uint64_t>::max()) return base::Err{TransportError::closed()};
  } while (!send_counter_.compare_exchange_weak(counter, counter + 1, std::memory_order_relaxed));

  // In place in one buffer on the stack: no allocation per datagram.
  std::array<std::uint8_t, kMaxSealed> datagram;
  const std::size_t total = payload.size() + kOverhead;
  // Highest byte first: counter 258 is written as six zeros, then 1, 2.
  for (std::size_t i = 0; i < kCounterBytes; ++i)
    datagram[i] = static_cast<std::uint8_t>(counter >> (8 * (kCounterBytes - 1 - i)));
  std::copy(payload.begin(), payload.end(), datagram.begin() + kCounterBytes);
  // For a 3-byte payload the data lies at 8 to 10, the tag at 11 to 26, and `total` is 27.
  auto data = std::span(datagram).subspan(kCounterBytes, payload.size());
  auto tag = std::span(datagram).subspan(kCounterBytes + payload.size()).first<detail::kTagBytes>();

  // Taken before the lock, so seal_ns includes any wait for other senders.
  Clock::time_point start = Clock::now();
  bool sealed;
  {
    std::lock_guard lock(seal_lock_);
    sealed = seal_cipher_.seal(keys::nonce(counter), {}, data, tag);
  }
  if (!sealed) return base::Err{TransportError::unauthenticated()};
  // Counted before the inner send, so a datagram that the inner channel then refuses still counts
  // as sealed.
  counters_->seal_ns.fetch_add(nanos_since(start), std::memory_order_relaxed);
  counters_->sealed.fetch_add(1, std::memory_order_relaxed);
  counters_->sealed_bytes.fetch_add(payload.size(), std::memory_order_relaxed);
  return inner_->send(std::span(datagram).first(total));
}

bool SealedDatagram::seen(std::uint64_t counter) const {
  const Receive& r = receive_;
  // Newer counters return here, which also keeps the subtraction below from wrapping. With highest
  // 5000, 904 is 4096 behind and counts as seen, while 905 is 4095 behind and is decided by its
  // bit.
  if (!r.highest || counter > *r.highest) return false;
  if (*r.highest - counter >= kWindowCounters) return true;
  return (r.window[word_of(counter)] & bit_of(counter)) != 0;
}

// Call only after seen() gave false and the datagram authenticated, with recv_lock_ held. A
// counter below the highest just sets its bit.
void SealedDatagram::accept(std::uint64_t counter) {
  Receive& r = receive_;
  if (!r.highest) {
    r.highest = counter;
  } else if (counter > *r.highest) {
    // A jump this long passes every slot, so all are cleared at once. A shorter one clears slot by
    // slot; that loop ends on `!=` because counter + 1 wraps to 0 for the largest counter, where
    // `<=` would never stop.
    if (counter - *r.highest >= kWindowCounters) {
      r.window.fill(0);
    } else {
      // The counters between take the slots of those 4096 behind them.
      for (std::uint64_t c = *r.highest + 1; c != counter + 1; ++c) r.window[word_of(c)] &= ~bit_of(c);
    }
    r.highest = counter;
  }
  r.window[word_of(counter)] |= bit_of(counter);
}

base::Result<std::optional<std::size_t>, TransportError> SealedDatagram::recv(base::MutableByteSpan buffer,
                                                                              std::chrono::microseconds timeout) {
  std::lock_guard lock(recv_lock_);
  Receive& r = receive_;
  // One deadline for the whole call, so a stream of bad datagrams cannot prolong the wait.
  const Clock::time_point deadline = Clock::now() + timeout;
  bool first = true;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::microseconds(0);
    // The first pass asks the inner channel even with a zero time-out, so a datagram already
    // queued is still found.
    if (!first && left.count() == 0) return std::optional<std::size_t>();
    first = false;

    auto received = inner_->recv(r.buffer, left);
    if (!received.ok()) return base::Err{std::move(received).error()};
    if (!received->has_value()) return std::optional<std::size_t>();
    // Cleared for each arrival before any check, so a dropped datagram cannot be confirmed on the
    // strength of an earlier good one.
    last_opened_.store(false, std::memory_order_relaxed);
    const std::size_t n = **received;

    // Also keeps `n - kOverhead` from wrapping and the spans below inside the buffer.
    if (n < kMinSealed || n > kMaxSealed) {
      counters_->rejected.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    std::uint64_t counter = 0;
    for (std::size_t i = 0; i < kCounterBytes; ++i) counter = (counter << 8) | r.buffer[i];
    // Before decrypting: a replay costs no cipher work.
    if (seen(counter)) {
      counters_->replayed.fetch_add(1, std::memory_order_relaxed);
      continue;
    }

    const std::size_t length = n - kOverhead;
    auto data = std::span(r.buffer).subspan(kCounterBytes, length);
    auto tag = std::span<const std::uint8_t>(r.buffer).subspan(kCounterBytes + length).first<detail::kTagBytes>();
    Clock::time_point start = Clock::now();
    bool opened = r.cipher.open(keys::nonce(counter), {}, data, tag);
    counters_->open_ns.fetch_add(nanos_since(start), std::memory_order_relaxed);
    if (!opened) {
      counters_->rejected.fetch_add(1, std::memory_order_relaxed);
      continue;
    }

    // The window slides only for a datagram that authenticated.
    accept(counter);
    last_opened_.store(true, std::memory_order_relaxed);
    counters_->opened.fetch_add(1, std::memory_order_relaxed);
    // Counts the whole payload, even when the caller's buffer is shorter and the rest is dropped.
    counters_->opened_bytes.fetch_add(length, std::memory_order_relaxed);
    const std::size_t copied = std::min(length, buffer.size());
    std::copy_n(data.begin(), copied, buffer.begin());
    return std::optional<std::size_t>(copied);
  }
}

void SealedDatagram::confirm_peer() {
  if (last_opened_.load(std::memory_order_relaxed)) inner_->confirm_peer();
}

}  // namespace transport::secure::sealed_datagram
