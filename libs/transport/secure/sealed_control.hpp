#pragma once
// The control channel after the handshake: every message travels sealed with
// ChaCha20-Poly1305 inside a Sealed message (tag 11). The inner channel is
// ordered and reliable, so each direction keeps a plain counter for its
// nonces; nothing travels in the clear any more.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.hpp"
#include "protocol/control.hpp"
#include "transport/control.hpp"
#include "transport/error.hpp"
#include "transport/secure/detail/crypto.hpp"
#include "transport/secure/keys.hpp"

namespace transport::secure::sealed_control {

// One direction of a sealed channel: its key and the counter of its next
// nonce. Not thread-safe; its owner's lock guards it.
class Direction {
 public:
  explicit Direction(const keys::Key& key, std::uint64_t next = 0) : cipher_(key.span()), next_(next) {}

  // The nonce of the current counter, then the counter moves on. None once
  // the counter reached 2^64-1, which is never used.
  std::optional<keys::Nonce> next_nonce();
  detail::ChaChaPoly& cipher() { return cipher_; }
  std::uint64_t next() const { return next_; }

 private:
  detail::ChaChaPoly cipher_;
  std::uint64_t next_ = 0;
};

// A ControlChannel over another one, sealing what it sends and opening what
// it receives. Safe to use from several threads: each direction has its own
// lock, so a send never waits for a receive. Any error leaves the channel's
// counters out of step with the peer's; callers end the link on an error.
class SealedControl final : public control::ControlChannel {
 public:
  SealedControl(std::shared_ptr<control::ControlChannel> inner, const keys::Key& send_key,
                const keys::Key& recv_key);

  // Handshake messages and Sealed messages themselves are never sealed: they
  // give Protocol (InvalidField "sealed message") and nothing is sent.
  base::Result<void, TransportError> send(const protocol::control::ControlMessage& message) override;

  // A message that was not sealed, did not authenticate, or opens into a
  // handshake-layer message gives Unauthenticated.
  base::Result<std::optional<protocol::control::ControlMessage>, TransportError> recv(
      std::chrono::microseconds timeout) override;

 private:
  std::shared_ptr<control::ControlChannel> inner_;
  std::mutex send_lock_;
  Direction send_;  // guarded by send_lock_, held across the inner send
  std::mutex recv_lock_;
  Direction recv_;  // guarded by recv_lock_
};

}  // namespace transport::secure::sealed_control
