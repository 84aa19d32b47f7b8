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
    std::size_t used = secure::detail::kHashBytes;
  };
  auto state = std::make_shared<State>();
  state->seed = std::string(seed);
  return [state](std::span<std::uint8_t> out) {
    for (auto& byte : out) {
      if (state->used == state->block.size()) {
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
  if (!shared) return false;
  key_ = pairing::confirmation_key(shared->span(), handshake_hash);
  return true;
}

bool DevicePairing::verify_host(base::ByteSpan host_proof) const {
  if (!key_) return false;
  return secure::detail::equal_secret(pairing::proof(key_->span(), pairing::kHostIdentity), host_proof);
}

pairing::Proof DevicePairing::proof() const {
  SW_CHECK(key_.has_value(), "the device's proof before SPAKE2 finished");
  return pairing::proof(key_->span(), pairing::kDeviceIdentity);
}

}  // namespace transport::testing
