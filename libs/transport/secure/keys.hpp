#pragma once
// Key types of the secure transport: a peer's public key with its text forms,
// this side's identity, the four keys of a secured link and the nonce layout
// both sealed channels use. Secrets are wiped when dropped and never copied
// by accident.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace transport::secure::keys {

inline constexpr std::size_t kKeyBytes = 32;

// An X25519 public key (a Montgomery u-coordinate) of a host or a device.
// Compared and hashed byte by byte.
class PublicKey {
 public:
  using Bytes = std::array<std::uint8_t, kKeyBytes>;

  PublicKey() = default;
  explicit PublicKey(const Bytes& bytes) : bytes_(bytes) {}
  // Nothing unless exactly 32 bytes.
  static std::optional<PublicKey> from_bytes(base::ByteSpan bytes);
  // 64 hex digits of either case; nothing for anything else.
  static std::optional<PublicKey> from_hex(std::string_view text);

  // 64 lower-case hex digits.
  std::string to_hex() const;
  // "xxxx-xxxx-xxxx-xxxx": the first 8 bytes of SHA-256 over the key.
  std::string fingerprint() const;
  // False for a point of small order, with which no exchange is contributory.
  bool is_acceptable() const;

  const Bytes& bytes() const { return bytes_; }
  std::span<const std::uint8_t, kKeyBytes> span() const { return bytes_; }

  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;

 private:
  Bytes bytes_{};
};

// This side's static X25519 secret. The stored bytes are the raw random
// bytes; X25519 clamps them where it uses them.
class Identity {
 public:
  explicit Identity(std::span<const std::uint8_t, kKeyBytes> secret);
  // 32 bytes from the operating system's random source.
  static Identity generate();

  Identity clone() const { return Identity(secret_.span()); }
  const PublicKey& public_key() const { return public_; }
  std::span<const std::uint8_t, kKeyBytes> secret() const { return secret_.span(); }

 private:
  base::SecretArray<kKeyBytes> secret_;
  PublicKey public_;
};

using Key = base::SecretArray<kKeyBytes>;

// The four ChaCha20-Poly1305 keys of a secured link: send keys seal what this
// side sends, receive keys open what it receives. Both ends hold the same
// four keys with send and receive swapped.
struct SessionKeys {
  Key control_send;
  Key control_recv;
  Key video_send;
  Key video_recv;

  // HKDF-SHA-256 with the handshake hash as salt over the 64-byte raw split.
  // The host is the responder.
  static SessionKeys derive(std::span<const std::uint8_t, 64> raw_split, base::ByteSpan handshake_hash,
                            bool responder);
};

inline constexpr std::size_t kNonceBytes = 12;
using Nonce = std::array<std::uint8_t, kNonceBytes>;

// Four zero bytes, then the counter big-endian.
Nonce nonce(std::uint64_t counter);

}  // namespace transport::secure::keys

template <>
struct std::hash<transport::secure::keys::PublicKey> {
  std::size_t operator()(const transport::secure::keys::PublicKey& key) const noexcept {
    // The key is uniformly distributed already; its first bytes make a hash.
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | key.bytes()[i];
    return h;
  }
};
