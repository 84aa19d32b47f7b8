/*
 * Converts public keys to and from bytes and hex, creates identities and derives the four keys of
 * a link. Derivation condenses the Noise raw split and handshake hash into one pseudorandom key,
 * then expands that once per label, so both ends compute the same four keys and the responder flag
 * only decides which are for sending. The peer key check and the nonce layout used with those keys
 * are here as well.
 */
#include "transport/secure/keys.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/random.hpp"
#include "transport/secure/detail/crypto.hpp"

namespace transport::secure::keys {
namespace {

// Both ends must expand exactly these bytes. A changed label gives that end a different key, and
// the other end can no longer open what it seals.
constexpr std::string_view kControlClientToHost = "sidewell v2 control client to host";
constexpr std::string_view kControlHostToClient = "sidewell v2 control host to client";
constexpr std::string_view kVideoClientToHost = "sidewell v2 video client to host";
constexpr std::string_view kVideoHostToClient = "sidewell v2 video host to client";

Key expand(base::ByteSpan prk, std::string_view info) {
  Key key;
  detail::hkdf_expand(prk, base::as_bytes(info), key.span());
  return key;
}

// Plain ASCII ranges, independent of the locale. A byte above 0x7f matches none of them, whether
// char is signed or not.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<PublicKey> PublicKey::from_bytes(base::ByteSpan bytes) {
  if (bytes.size() != kKeyBytes) return std::nullopt;
  Bytes out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return PublicKey(out);
}

std::optional<PublicKey> PublicKey::from_hex(std::string_view text) {
  if (text.size() != 2 * kKeyBytes) return std::nullopt;
  for (char c : text)
    if (!is_hex_digit(c)) return std::nullopt;
  auto bytes = base::from_hex(text);
  if (!bytes) return std::nullopt;
  return from_bytes(*bytes);
}

std::string PublicKey::to_hex() const { return base::to_hex(bytes_); }

std::string PublicKey::fingerprint() const {
  detail::Digest digest = detail::sha256(bytes_);
  return fmt::format("{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}", digest[0], digest[1],
                     digest[2], digest[3], digest[4], digest[5], digest[6], digest[7]);
}

// Tries an exchange with a random secret. X25519 clamps the secret to a multiple of 8, so a point
// whose order divides 8 gives zero for whatever secret was drawn, and the answer does not vary
// between calls.
bool PublicKey::is_acceptable() const {
  base::SecretArray<kKeyBytes> throwaway;
  base::fill_random(throwaway.span());
  base::SecretArray<kKeyBytes> shared;
  // All zero (or refused by X25519, which is the same) means small order.
  bool contributory = detail::x25519(throwaway.span(), bytes_, shared.span());
  return contributory;
}

Identity::Identity(std::span<const std::uint8_t, kKeyBytes> secret)
    : secret_(secret), public_(detail::x25519_base(secret)) {}

Identity Identity::generate() {
  base::SecretArray<kKeyBytes> secret;
  base::fill_random(secret.span());
  return Identity(secret.span());
}

SessionKeys SessionKeys::derive(std::span<const std::uint8_t, 64> raw_split, base::ByteSpan handshake_hash,
                                bool responder) {
  detail::Digest prk = detail::hkdf_extract(handshake_hash, raw_split);
  Key control_c2h = expand(prk, kControlClientToHost);
  Key control_h2c = expand(prk, kControlHostToClient);
  Key video_c2h = expand(prk, kVideoClientToHost);
  Key video_h2c = expand(prk, kVideoHostToClient);
  // Wiped only now because all four expansions read it.
  base::wipe(prk);
  // The fields are filled by position: control send, control receive, video send, video receive.
  // They share one type, so the compiler would accept a swapped pair.
  if (responder)
    return SessionKeys{std::move(control_h2c), std::move(control_c2h), std::move(video_h2c),
                       std::move(video_c2h)};
  return SessionKeys{std::move(control_c2h), std::move(control_h2c), std::move(video_c2h),
                     std::move(video_h2c)};
}

Nonce nonce(std::uint64_t counter) {
  Nonce out{};
  // The highest byte goes first: counter 258 (0x0102) puts 1 in out[10] and 2 in out[11].
  for (std::size_t i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(counter >> (8 * (7 - i)));
  return out;
}

}  // namespace transport::secure::keys
