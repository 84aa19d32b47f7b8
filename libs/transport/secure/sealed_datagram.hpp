#pragma once
// The video channel after the handshake. Each datagram is sealed on its own,
// since the inner channel loses and reorders them:
//
//   counter (8, big-endian) | ciphertext (1..1176) | Poly1305 tag (16)
//
// The nonce is keys::nonce(counter) and there is no associated data, so the
// counter is bound to the payload through the nonce alone. The receiver keeps
// a window of the last 4096 counters to drop replays.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "transport/datagram.hpp"
#include "transport/error.hpp"
#include "transport/secure/detail/crypto.hpp"
#include "transport/secure/keys.hpp"

namespace transport::secure::sealed_datagram {

inline constexpr std::size_t kCounterBytes = 8;
inline constexpr std::size_t kOverhead = kCounterBytes + detail::kTagBytes;  // 24
inline constexpr std::size_t kMaxPayload = 1176;
inline constexpr std::size_t kMinSealed = kOverhead + 1;           // 25
inline constexpr std::size_t kMaxSealed = kOverhead + kMaxPayload;  // 1200
inline constexpr std::uint64_t kWindowCounters = 4096;

// A plain copy of SealCounters.
struct SealStats {
  std::uint64_t rejected = 0;      // wrong length or failed authentication
  std::uint64_t replayed = 0;      // opened before, or too far behind
  std::uint64_t sealed = 0;
  std::uint64_t sealed_bytes = 0;  // payload bytes
  std::uint64_t seal_ns = 0;
  std::uint64_t opened = 0;
  std::uint64_t opened_bytes = 0;  // payload bytes
  std::uint64_t open_ns = 0;       // failed attempts included

  friend bool operator==(const SealStats&, const SealStats&) = default;
};

// {"rejected", "replayed", "sealed", "sealed_bytes", "seal_ns", "opened",
// "opened_bytes", "open_ns"}, in that order.
nlohmann::ordered_json to_json(const SealStats& stats);

// The work of one sealed datagram channel, shared with the session report.
// Each counter moves atomically; a snapshot taken during traffic may mix
// adjacent moments.
struct SealCounters {
  std::atomic<std::uint64_t> rejected{0};
  std::atomic<std::uint64_t> replayed{0};
  std::atomic<std::uint64_t> sealed{0};
  std::atomic<std::uint64_t> sealed_bytes{0};
  std::atomic<std::uint64_t> seal_ns{0};
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> opened_bytes{0};
  std::atomic<std::uint64_t> open_ns{0};

  SealStats snapshot() const;
};

// Nanoseconds since `start`, saturating at 2^64-1.
std::uint64_t nanos_since(std::chrono::steady_clock::time_point start);

// A DatagramChannel over another one. Sending (any thread) and receiving (one
// thread at a time, holding the receive lock for the whole call, waits
// included) never wait for each other.
class SealedDatagram final : public datagram::DatagramChannel {
 public:
  SealedDatagram(std::unique_ptr<datagram::DatagramChannel> inner, const keys::Key& send_key,
                 const keys::Key& recv_key);

  // A payload of 1..1176 bytes; anything else gives Protocol (TooLong with
  // the length and 1176) and nothing is sent.
  base::Result<void, TransportError> send(base::ByteSpan payload) override;

  // The next payload that authenticates and is no replay, copied into
  // `buffer` (as much as fits); none once `timeout` passed. Dropped datagrams
  // are counted and the wait goes on.
  base::Result<std::optional<std::size_t>, TransportError> recv(base::MutableByteSpan buffer,
                                                               std::chrono::microseconds timeout) override;

  // Passed on only when the last datagram received authenticated, so only a
  // real peer can become the inner channel's peer.
  void confirm_peer() override;

  const std::shared_ptr<SealCounters>& counters() const { return counters_; }

 private:
  struct Receive {
    explicit Receive(const keys::Key& key) : cipher(key.span()) {}
    std::optional<std::uint64_t> highest;
    std::array<std::uint64_t, kWindowCounters / 64> window{};
    // One byte more than the largest datagram, so an oversized one shows.
    std::array<std::uint8_t, kMaxSealed + 1> buffer{};
    detail::ChaChaPoly cipher;
  };

  bool seen(std::uint64_t counter) const;
  void accept(std::uint64_t counter);

  std::unique_ptr<datagram::DatagramChannel> inner_;
  std::shared_ptr<SealCounters> counters_ = std::make_shared<SealCounters>();
  std::atomic<std::uint64_t> send_counter_{0};
  // The cipher context cannot be shared; this lock is held only while one
  // datagram is encrypted.
  std::mutex seal_lock_;
  detail::ChaChaPoly seal_cipher_;  // guarded by seal_lock_
  std::mutex recv_lock_;
  Receive receive_;  // guarded by recv_lock_
  std::atomic<bool> last_opened_{false};
};

}  // namespace transport::secure::sealed_datagram
