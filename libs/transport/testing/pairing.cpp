/*
 * Plays both roles of a code pairing over a control channel. The device introduces itself, reads a
 * challenge, sends its proof and reads the verdict, while the host runs the mirror sequence; each
 * waits for the other's messages, so the two must run at the same time on opposite ends.
 * DevicePairing holds the device's key state between these steps. The confirmation key is derived
 * from the SPAKE2 secret and the handshake hash, so both sides must pass the same hash for the
 * proofs to match.
 */
#include "transport/testing/pairing.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "base/check.hpp"
#include "transport/secure/detail/crypto.hpp"

namespace transport::testing {

namespace pairing = secure::pairing;
namespace spake2 = secure::detail::spake2;

spake2::Entropy library_prg(std::string_view seed) {
  struct State {
    std::string seed;
    std::uint64_t counter = 0;
    secure::detail::Digest block{};
    // Starts at the block's end, so the first byte asked for computes block 0 instead of handing
    // out the zeroed array.
    std::size_t used = secure::detail::kHashBytes;
  };
  // Held by shared pointer so that copies of the returned closure continue one stream instead of
  // each restarting it.
  auto state = std::make_shared<State>();
  state->seed = std::string(seed);
  return [state](std::span<std::uint8_t> out) {
    for (auto& byte : out) {
      if (state->used == state->block.size()) {
        // With the seed "x" the hashed inputs are prng-0-x, prng-1-x and so on. A request for 40
        // bytes uses all 32 of block 0 and 8 of block 1, and the next call goes on with the ninth
        // byte of block 1.
        const std::string input = fmt::format("prng-{}-{}", state->counter++, state->seed);
        state->block = secure::detail::sha256(base::as_bytes(input));
        state->used = 0;
      }
      byte = state->block[state->used++];
    }
  };
}

DevicePairing::DevicePairing(const pairing::PairingCode& typed)
    : spake2_(spake2::Side::A, typed.bytes(), base::as_bytes(pairing::kDeviceIdentity),
              base::as_bytes(pairing::kHostIdentity)) {}

DevicePairing::DevicePairing(const pairing::PairingCode& typed, const spake2::Entropy& entropy)
    : spake2_(spake2::Side::A, typed.bytes(), base::as_bytes(pairing::kDeviceIdentity),
              base::as_bytes(pairing::kHostIdentity), entropy) {}

bool DevicePairing::finish(base::ByteSpan host_message, std::span<const std::uint8_t, 32> handshake_hash) {
  auto shared = spake2_.finish(host_message);
  // A refused message sets no key, so after a failed first call verify_host returns false and
  // proof must not be called.
  if (!shared) return false;
  key_ = pairing::confirmation_key(shared->span(), handshake_hash);
  return true;
}

bool DevicePairing::verify_host(base::ByteSpan host_proof) const {
  if (!key_) return false;
  // The two proofs under one key differ by the identity passed in. The host's is rebuilt here with
  // kHostIdentity, while proof() uses kDeviceIdentity, so neither side can answer by echoing the
  // other's proof.
  return secure::detail::equal_secret(pairing::proof(key_->span(), pairing::kHostIdentity), host_proof);
}

pairing::Proof DevicePairing::proof() const {
  SW_CHECK(key_.has_value(), "the device's proof before SPAKE2 finished");
  return pairing::proof(key_->span(), pairing::kDeviceIdentity);
}

namespace {

// Waits for one message and accepts only type T. A channel failure, a time-out and a message of
// another type each become an error text, and a message of another type is consumed, not put back.
template <class T>
base::Result<T, std::string> receive(control::ControlChannel& channel, std::chrono::microseconds timeout) {
  auto received = channel.recv(timeout);
  if (!received.ok()) return base::Err{received.error().text()};
  if (!received->has_value()) return base::Err{std::string("timed out")};
  if (auto* message = std::get_if<T>(&**received)) return std::move(*message);
  return base::Err{std::string("unexpected message")};
}

base::Result<void, std::string> send(control::ControlChannel& channel,
                                     const protocol::control::ControlMessage& message) {
  if (auto sent = channel.send(message); !sent.ok()) return base::Err{sent.error().text()};
  return base::ok;
}

}  // namespace

base::Result<DevicePairOutcome, std::string> device_pair(control::ControlChannel& channel,
                                                         std::uint64_t device_id, std::string device_name,
                                                         const pairing::PairingCode& typed,
                                                         std::span<const std::uint8_t, 32> handshake_hash,
                                                         std::chrono::microseconds timeout) {
  DevicePairing device(typed);
  protocol::auth::Introduce intro;
  intro.device_id = device_id;
  intro.pairing_method = protocol::auth::PairingMethod::Code;
  intro.spake2_message = device.message();
  intro.device_name = std::move(device_name);
  SW_TRY_VOID(send(channel, intro));
  // Read directly instead of through receive, because two message types are valid at this point: a
  // verdict or a challenge.
  auto first = channel.recv(timeout);
  if (!first.ok()) return base::Err{first.error().text()};
  if (!first->has_value()) return base::Err{std::string("timed out")};
  DevicePairOutcome outcome;
  // A host that refuses the SPAKE2 message answers with its verdict at once.
  if (auto* verdict = std::get_if<protocol::auth::AuthResult>(&**first)) {
    // host_proof_verified keeps its default of false, since no host proof was seen.
    outcome.result = std::move(*verdict);
    return outcome;
  }
  auto* challenge = std::get_if<protocol::auth::PairChallenge>(&**first);
  if (challenge == nullptr) return base::Err{std::string("unexpected message")};
  protocol::auth::PairProof answer;
  // When the host's message is refused there is no key to prove with. The answer then goes out
  // with its default proof, so the host can still give a verdict instead of waiting for its
  // time-out.
  if (device.finish(challenge->spake2_message, handshake_hash)) {
    outcome.host_proof_verified = device.verify_host(challenge->proof);
    answer.proof = device.proof();
  }
  SW_TRY_VOID(send(channel, answer));
  auto result = receive<protocol::auth::AuthResult>(channel, timeout);
  if (!result.ok()) return base::Err{std::move(result).error()};
  outcome.result = std::move(*result);
  return outcome;
}

base::Result<protocol::auth::AuthStatus, std::string> host_pair(control::ControlChannel& channel,
                                                                const pairing::PairingCode& code,
                                                                std::span<const std::uint8_t, 32> handshake_hash,
                                                                std::chrono::microseconds timeout) {
  auto intro = receive<protocol::auth::Introduce>(channel, timeout);
  if (!intro.ok()) return base::Err{std::move(intro).error()};
  // Nothing is sent on this path, so a device waiting for its first reply runs into its own
  // time-out.
  if (intro->pairing_method != protocol::auth::PairingMethod::Code) return base::Err{std::string("no code pairing")};
  // An empty answer means the device's SPAKE2 message was refused. The challenge is then skipped
  // and the verdict goes out at once, which device_pair accepts as its first reply.
  auto answer = pairing::HostPairing::answer(code, intro->spake2_message, handshake_hash);
  protocol::auth::AuthResult result;
  result.host_id = 1;
  result.host_name = "test host";
  // The status starts as WrongCode, so a proof that verifies is the one way to reach Accepted.
  result.status = protocol::auth::AuthStatus::WrongCode;
  if (answer) {
    SW_TRY_VOID(send(channel, protocol::auth::PairChallenge{answer->message, answer->proof}));
    auto proof = receive<protocol::auth::PairProof>(channel, timeout);
    if (!proof.ok()) return base::Err{std::move(proof).error()};
    if (answer->pairing.verify(proof->proof)) result.status = protocol::auth::AuthStatus::Accepted;
  }
  SW_TRY_VOID(send(channel, result));
  // A wrong code is a successful return with that status; errors are kept for exchanges that could
  // not be completed.
  return result.status;
}

}  // namespace transport::testing
