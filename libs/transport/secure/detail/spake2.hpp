#pragma once
// SPAKE2 over the Edwards25519 group with asymmetric roles, byte for byte the
// construction the devices run: messages are a side byte ('A' or 'B')
// followed by a compressed point; the password becomes a scalar through
// HKDF-SHA-256 (info "SPAKE2 pw"); the key is SHA-256 over the hashed
// password, the hashed identities, both points (A's first) and the shared
// point. Group operations are libsodium's.
//
// Stricter than that construction where it is lenient: the peer's point must
// be canonically encoded, not the identity and in the prime-order subgroup,
// and a message equal to our own is refused.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace transport::secure::detail::spake2 {

inline constexpr std::size_t kPointBytes = 32;
inline constexpr std::size_t kMessageBytes = 1 + kPointBytes;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::uint8_t kSideA = 0x41;
inline constexpr std::uint8_t kSideB = 0x42;

using Point = std::array<std::uint8_t, kPointBytes>;
using Message = std::array<std::uint8_t, kMessageBytes>;
using Key = base::SecretArray<kKeyBytes>;
// Fills its span with random bytes; the operating system's source unless a
// test injects a deterministic one.
using Entropy = std::function<void(std::span<std::uint8_t>)>;

enum class Side : std::uint8_t { A, B };

// The blinding constants of side A (M) and side B (N): the points the
// construction derives from the seeds "M" and "N".
const Point& point_m();
const Point& point_n();

// True for a point that decodes, re-encodes to the same 32 bytes, is not the
// identity and lies in the prime-order subgroup.
bool is_valid_point(std::span<const std::uint8_t, kPointBytes> point);

// The password as a scalar (32 bytes, little-endian, reduced).
base::SecretArray<32> password_scalar(base::ByteSpan password);

// One side of one exchange: started on construction, finished once.
class Spake2 {
 public:
  Spake2(Side side, base::ByteSpan password, base::ByteSpan id_a, base::ByteSpan id_b,
         const Entropy& entropy);
  Spake2(Side side, base::ByteSpan password, base::ByteSpan id_a, base::ByteSpan id_b);

  Spake2(Spake2&&) noexcept = default;
  Spake2& operator=(Spake2&&) noexcept = default;

  // This side's message: its side byte and blinded point.
  const Message& message() const { return message_; }

  // The shared key from the peer's message, or nothing when the message is
  // not 33 bytes, carries the wrong side byte, holds an unacceptable point or
  // reflects our own. The secret scalar is wiped either way.
  std::optional<Key> finish(base::ByteSpan peer_message);

 private:
  Side side_;
  base::SecretArray<32> scalar_;
  base::SecretArray<32> pw_scalar_;
  base::SecretArray<32> pw_hash_;
  std::array<std::uint8_t, 32> id_a_hash_{};
  std::array<std::uint8_t, 32> id_b_hash_{};
  Message message_{};
  bool finished_ = false;
};

}  // namespace transport::secure::detail::spake2
