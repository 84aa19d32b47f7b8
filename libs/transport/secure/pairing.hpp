#pragma once
// Pairing a new device with the six-digit code the host shows. The code never
// travels: both sides run SPAKE2 with it inside the established Noise session
// and prove to each other, with keys salted by the handshake hash, that they
// derived the same key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "transport/secure/detail/spake2.hpp"

namespace transport::secure::pairing {

inline constexpr std::size_t kCodeDigits = 6;
inline constexpr std::size_t kProofBytes = 32;
inline constexpr std::size_t kHashBytes = 32;
inline constexpr std::size_t kMessageBytes = detail::spake2::kMessageBytes;

// The SPAKE2 identities of the two sides; also the texts the proofs cover.
inline constexpr std::string_view kDeviceIdentity = "sidewell device";
inline constexpr std::string_view kHostIdentity = "sidewell host";
inline constexpr std::string_view kConfirmationInfo = "sidewell v2 pairing confirmation";

using Message = detail::spake2::Message;
using Proof = std::array<std::uint8_t, kProofBytes>;
using ConfirmationKey = base::SecretArray<32>;

// Six ASCII digits, most significant first, leading zeros kept. Move-only and
// wiped on drop; it has no stream or format support, so it cannot reach a log
// line by accident: only `digits` and `display` give it out, for the screen.
class PairingCode {
 public:
  // A uniformly drawn code from the operating system's random source.
  static PairingCode random();
  // The same from a given source of 32-bit draws (tests drive the rejection
  // of draws at or above 4,294,000,000 with it).
  static PairingCode random(const std::function<std::uint32_t()>& draw);
  // What a person typed: spaces and '-' are ignored anywhere; the rest must
  // be exactly six ASCII digits.
  static std::optional<PairingCode> parse(std::string_view text);

  PairingCode(PairingCode&&) noexcept = default;
  PairingCode& operator=(PairingCode&&) noexcept = default;
  PairingCode(const PairingCode&) = delete;
  PairingCode& operator=(const PairingCode&) = delete;

  // "000042".
  std::string digits() const;
  // "000 042".
  std::string display() const;
  // The six digit bytes, the SPAKE2 password.
  base::ByteSpan bytes() const { return digits_.span(); }

  friend bool operator==(const PairingCode& a, const PairingCode& b);

 private:
  explicit PairingCode(std::uint32_t value);
  PairingCode() = default;

  base::SecretArray<kCodeDigits> digits_;
};

// HMAC-SHA-256 keyed with the confirmation key over the role text.
Proof proof(std::span<const std::uint8_t, 32> confirmation_key, std::string_view role);

// The host's side of one pairing attempt: the confirmation key, kept between
// `answer` and `verify`.
class HostPairing {
 public:
  struct Answer;

  // Checks the device's message, answers it as side B and derives the
  // confirmation key with the handshake hash as salt. Nothing, without
  // detail, for a message of the wrong length or side, an unacceptable point
  // or a failed SPAKE2 finish: the caller treats it like a wrong code.
  static std::optional<Answer> answer(const PairingCode& code, base::ByteSpan device_message,
                                      std::span<const std::uint8_t, kHashBytes> handshake_hash);
  // The same with an injected SPAKE2 random source, for tests.
  static std::optional<Answer> answer(const PairingCode& code, base::ByteSpan device_message,
                                      std::span<const std::uint8_t, kHashBytes> handshake_hash,
                                      const detail::spake2::Entropy& entropy);

  // Whether the device's proof is HMAC(key, "sidewell device"), compared in
  // constant time.
  bool verify(base::ByteSpan device_proof) const;

 private:
  explicit HostPairing(ConfirmationKey key) : key_(std::move(key)) {}

  ConfirmationKey key_;
};

struct HostPairing::Answer {
  Message message;
  Proof proof;
  HostPairing pairing;
};

// The confirmation key of both sides: HKDF-SHA-256 with the handshake hash as
// salt over the SPAKE2 key.
ConfirmationKey confirmation_key(std::span<const std::uint8_t, 32> spake2_key,
                                 std::span<const std::uint8_t, kHashBytes> handshake_hash);

}  // namespace transport::secure::pairing
