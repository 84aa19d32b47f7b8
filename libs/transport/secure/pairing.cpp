/*
 * Makes and reads six-digit pairing codes and runs the host's side of the SPAKE2 exchange that
 * proves both ends know the same code. The host answers the device's message, derives a
 * confirmation key bound to the handshake hash, and sends its own proof along with the answer. The
 * key stays in the returned pairing object until the device's proof arrives for checking. A wrong
 * code is not noticed while answering; it shows only when the proofs fail to match.
 */
#include "transport/secure/pairing.hpp"

#include <algorithm>

#include "base/random.hpp"
#include "transport/secure/detail/crypto.hpp"

namespace transport::secure::pairing {
namespace {

// The largest multiple of 1,000,000 that fits in 32 bits: draws from here up
// would make the low codes more likely.
constexpr std::uint32_t kDrawLimit = 4'294'000'000U;
// The draw limit must stay a multiple of this: 4,294 full ranges fit below it, so each code has
// exactly 4,294 draws that lead to it.
constexpr std::uint32_t kCodeRange = 1'000'000U;

}  // namespace

// Fills from the last digit backwards, so 42 gives '2', '4' and then four zeros. A value above
// 999,999 would lose its high digits, so the caller reduces it first.
PairingCode::PairingCode(std::uint32_t value) {
  for (std::size_t i = kCodeDigits; i-- > 0;) {
    digits_.data()[i] = static_cast<std::uint8_t>('0' + value % 10);
    value /= 10;
  }
}

PairingCode PairingCode::random() { return random([] { return base::random_u32(); }); }

PairingCode PairingCode::random(const std::function<std::uint32_t()>& draw) {
  std::uint32_t value = draw();
  while (value >= kDrawLimit) value = draw();
  PairingCode code(value % kCodeRange);
  return code;
}

std::optional<PairingCode> PairingCode::parse(std::string_view text) {
  PairingCode code;
  std::size_t count = 0;
  for (const char c : text) {
    if (c == ' ' || c == '-') continue;
    // The count is tested before the write below, so a seventh digit is refused instead of landing
    // past the array. Bytes of non-ASCII digits fall outside '0' to '9' and are refused as well.
    if (c < '0' || c > '9' || count == kCodeDigits) return std::nullopt;
    code.digits_.data()[count++] = static_cast<std::uint8_t>(c);
  }
  if (count != kCodeDigits) return std::nullopt;
  return code;
}

std::string PairingCode::digits() const { return std::string(base::as_chars(bytes())); }

std::string PairingCode::display() const {
  const std::string_view all = base::as_chars(bytes());
  std::string out;
  out.reserve(kCodeDigits + 1);
  out.append(all.substr(0, 3)).append(" ").append(all.substr(3));
  return out;
}

bool operator==(const PairingCode& a, const PairingCode& b) {
  return std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin());
}

// The role text makes the two sides' proofs differ under one key, so a proof sent back to its
// sender does not verify.
Proof proof(std::span<const std::uint8_t, 32> confirmation_key, std::string_view role) {
  return secure::detail::hmac_sha256(confirmation_key, base::as_bytes(role));
}

ConfirmationKey confirmation_key(std::span<const std::uint8_t, 32> spake2_key,
                                 std::span<const std::uint8_t, kHashBytes> handshake_hash) {
  // Salt first, key second: both are 32-byte spans, so swapping them would still compile but give
  // a key the other side does not have.
  const base::SecretArray<32> prk(secure::detail::hkdf_extract(handshake_hash, spake2_key));
  ConfirmationKey key;
  secure::detail::hkdf_expand(prk.span(), base::as_bytes(kConfirmationInfo), key.span());
  return key;
}

std::optional<HostPairing::Answer> HostPairing::answer(
    const PairingCode& code, base::ByteSpan device_message,
    std::span<const std::uint8_t, kHashBytes> handshake_hash) {
  return answer(code, device_message, handshake_hash,
                [](std::span<std::uint8_t> out) { base::fill_random(out); });
}

std::optional<HostPairing::Answer> HostPairing::answer(
    const PairingCode& code, base::ByteSpan device_message,
    std::span<const std::uint8_t, kHashBytes> handshake_hash,
    const detail::spake2::Entropy& entropy) {
  namespace spake2 = detail::spake2;
  // The point is checked before any work is done with it; finish checks it
  // again, which costs little next to the scalar multiplications.
  if (device_message.size() != kMessageBytes || device_message[0] != spake2::kSideA) return std::nullopt;
  if (!spake2::is_valid_point(device_message.subspan<1, spake2::kPointBytes>())) return std::nullopt;

  spake2::Spake2 host(spake2::Side::B, code.bytes(), base::as_bytes(kDeviceIdentity),
                      base::as_bytes(kHostIdentity), entropy);
  auto shared = host.finish(device_message);
  if (!shared) return std::nullopt;
  ConfirmationKey key = confirmation_key(shared->span(), handshake_hash);
  // Computed before the key is moved into the pairing below.
  const Proof host_proof = proof(key.span(), kHostIdentity);
  return Answer{host.message(), host_proof, HostPairing(std::move(key))};
}

bool HostPairing::verify(base::ByteSpan device_proof) const {
  // Proofs of another length are refused before any HMAC work.
  if (device_proof.size() != kProofBytes) return false;
  const Proof expected = proof(key_.span(), kDeviceIdentity);
  return secure::detail::equal_secret(expected, device_proof);
}

}  // namespace transport::secure::pairing
