#pragma once
// The device's side of pairing, for tests that pair a real device with the
// host: SPAKE2 side A with the code the user typed, then the confirmation key
// and both proofs as the host derives them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/auth.hpp"
#include "transport/control.hpp"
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

inline constexpr std::chrono::microseconds kPairingTimeout = std::chrono::seconds(5);

struct DevicePairOutcome {
  bool host_proof_verified = false;
  protocol::auth::AuthResult result;
};

// The device's pairing exchange on its sealed control channel: Introduce
// (method Code with its SPAKE2 message), the host's PairChallenge, PairProof,
// then the host's AuthResult. The proof is sent even when the host's did not
// verify, so the host gives its own verdict. Errors are one-line texts.
base::Result<DevicePairOutcome, std::string> device_pair(control::ControlChannel& channel,
                                                         std::uint64_t device_id, std::string device_name,
                                                         const secure::pairing::PairingCode& typed,
                                                         std::span<const std::uint8_t, 32> handshake_hash,
                                                         std::chrono::microseconds timeout = kPairingTimeout);

// The host's side reduced to pairing with `code` (no gate, no keyring): for
// the transport's own tests. Answers AuthResult Accepted when the device's
// proof verifies, WrongCode otherwise, and gives that verdict.
base::Result<protocol::auth::AuthStatus, std::string> host_pair(
    control::ControlChannel& channel, const secure::pairing::PairingCode& code,
    std::span<const std::uint8_t, 32> handshake_hash, std::chrono::microseconds timeout = kPairingTimeout);

}  // namespace transport::testing
