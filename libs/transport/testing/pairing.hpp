#pragma once
// The device's side of pairing, for tests that pair a real device with the
// host: SPAKE2 side A with the code the user typed, then the confirmation key
// and both proofs as the host derives them.

#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "transport/secure/detail/spake2.hpp"
#include "transport/secure/pairing.hpp"

namespace transport::testing {

// python3-spake2's deterministic test source: SHA-256 blocks over
// "prng-{counter}-{seed}", consumed byte by byte across calls.
secure::detail::spake2::Entropy library_prg(std::string_view seed);

class DevicePairing {
 public:
  explicit DevicePairing(const secure::pairing::PairingCode& typed);
  DevicePairing(const secure::pairing::PairingCode& typed, const secure::detail::spake2::Entropy& entropy);

  // The device's first message, carried in Introduce.
  const secure::pairing::Message& message() const { return spake2_.message(); }

  // Finishes SPAKE2 with the host's message from PairChallenge and derives
  // the confirmation key. False when the host's message is refused.
  bool finish(base::ByteSpan host_message, std::span<const std::uint8_t, 32> handshake_hash);

  // Whether the host's proof matches; false before a successful finish.
  bool verify_host(base::ByteSpan host_proof) const;
  // The device's proof for PairProof; call after a successful finish.
  secure::pairing::Proof proof() const;

 private:
  secure::detail::spake2::Spake2 spake2_;
  std::optional<secure::pairing::ConfirmationKey> key_;
};

}  // namespace transport::testing
