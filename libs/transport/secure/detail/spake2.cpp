#include "transport/secure/detail/spake2.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/check.hpp"
#include "base/random.hpp"
#include "transport/secure/detail/crypto.hpp"

namespace transport::secure::detail::spake2 {
namespace {

// HKDF-SHA-256 of the seeds "M" and "N" (info "SPAKE2 arbitrary element"),
// taken as y, the first point on the curve from there, times the cofactor.
constexpr Point kPointM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                           0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                           0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Point kPointN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                           0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                           0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

// The identity point (0, 1).
constexpr Point kIdentity = {0x01};

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  SW_CHECK(ready, "libsodium could not be initialised");
}

// The construction reads its integers big-endian; libsodium's scalars are
// little-endian. Reduces a big-endian number of at most 64 bytes mod L.
base::SecretArray<32> reduce_big_endian(base::ByteSpan number) {
  SW_CHECK(number.size() <= 64, "scalar input above 64 bytes");
  base::SecretArray<64> wide;
  for (std::size_t i = 0; i < number.size(); ++i) wide.data()[i] = number[number.size() - 1 - i];
  base::SecretArray<32> out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  return out;
}

void os_entropy(std::span<std::uint8_t> out) { base::fill_random(out); }

}  // namespace

const Point& point_m() { return kPointM; }
const Point& point_n() { return kPointN; }

bool is_valid_point(std::span<const std::uint8_t, kPointBytes> point) {
  ensure_sodium();
  // libsodium checks canonical form, small order and subgroup membership; the
  // re-encoding compares what it decoded with what was sent, so no other
  // encoding of the same point slips through.
  if (crypto_core_ed25519_is_valid_point(point.data()) != 1) return false;
  Point again{};
  if (crypto_core_ed25519_add(again.data(), point.data(), kIdentity.data()) != 0) return false;
  return std::equal(again.begin(), again.end(), point.begin());
}

base::SecretArray<32> password_scalar(base::ByteSpan password) {
  // 16 bytes beyond the scalar's size make the reduction nearly uniform.
  const base::SecretArray<32> prk(hkdf_extract({}, password));
  base::SecretArray<48> oversized;
  constexpr std::string_view kInfo = "SPAKE2 pw";
  hkdf_expand(prk.span(), base::as_bytes(kInfo), oversized.span());
  return reduce_big_endian(oversized.span());
}

Spake2::Spake2(Side side, base::ByteSpan password, base::ByteSpan id_a, base::ByteSpan id_b)
    : Spake2(side, password, id_a, id_b, os_entropy) {}

Spake2::Spake2(Side side, base::ByteSpan password, base::ByteSpan id_a, base::ByteSpan id_b,
               const Entropy& entropy)
    : side_(side),
      pw_scalar_(password_scalar(password)),
      pw_hash_(sha256(password)),
      id_a_hash_(sha256(id_a)),
      id_b_hash_(sha256(id_b)) {
  ensure_sodium();
  // 64 random bytes reduced mod L, as the construction draws its scalar.
  // A zero scalar (chance 2^-252) has no public point; draw again.
  base::SecretArray<32> xy;
  for (;;) {
    base::SecretArray<64> draw;
    entropy(draw.span());
    scalar_ = reduce_big_endian(draw.span());
    if (crypto_scalarmult_ed25519_base_noclamp(xy.data(), scalar_.data()) == 0) break;
  }
  // pw*M (or pw*N) would let anyone try every six-digit code against it, so
  // the intermediates are wiped like the password.
  base::SecretArray<32> blind;
  const Point& mine = side_ == Side::A ? kPointM : kPointN;
  SW_CHECK(crypto_scalarmult_ed25519_noclamp(blind.data(), pw_scalar_.data(), mine.data()) == 0,
           "password scalar is zero");
  message_[0] = side_ == Side::A ? kSideA : kSideB;
  SW_CHECK(crypto_core_ed25519_add(message_.data() + 1, xy.data(), blind.data()) == 0,
           "blinded point out of the group");
}

std::optional<Key> Spake2::finish(base::ByteSpan peer_message) {
  SW_CHECK(!finished_, "SPAKE2 finished twice");
  finished_ = true;
  struct WipeOnExit {
    base::SecretArray<32>& scalar;
    ~WipeOnExit() { scalar.clear(); }
  } wipe_scalar{scalar_};

  const std::uint8_t peer_side = side_ == Side::A ? kSideB : kSideA;
  if (peer_message.size() != kMessageBytes || peer_message[0] != peer_side) return std::nullopt;
  const auto peer_point = peer_message.subspan<1, kPointBytes>();
  if (!is_valid_point(peer_point)) return std::nullopt;
  if (std::equal(peer_point.begin(), peer_point.end(), message_.begin() + 1)) return std::nullopt;

  // K = scalar * (peer point - pw * peer's blinding constant)
  const Point& theirs = side_ == Side::A ? kPointN : kPointM;
  base::SecretArray<32> unblind;
  SW_CHECK(crypto_scalarmult_ed25519_noclamp(unblind.data(), pw_scalar_.data(), theirs.data()) == 0,
           "password scalar is zero");
  base::SecretArray<32> peer_xy;
  if (crypto_core_ed25519_sub(peer_xy.data(), peer_point.data(), unblind.data()) != 0) return std::nullopt;
  // Fails when the unblinded point is the identity or outside the subgroup.
  base::SecretArray<32> shared;
  if (crypto_scalarmult_ed25519_noclamp(shared.data(), scalar_.data(), peer_xy.data()) != 0)
    return std::nullopt;

  const base::ByteSpan ours(message_.data() + 1, kPointBytes);
  const base::ByteSpan x_msg = side_ == Side::A ? ours : base::ByteSpan(peer_point);
  const base::ByteSpan y_msg = side_ == Side::A ? base::ByteSpan(peer_point) : ours;
  base::SecretArray<32 * 6> transcript;
  base::SpanWriter(transcript.span())
      .bytes(pw_hash_.span())
      .bytes(id_a_hash_)
      .bytes(id_b_hash_)
      .bytes(x_msg)
      .bytes(y_msg)
      .bytes(shared.span());
  return Key(sha256(transcript.span()));
}

}  // namespace transport::secure::detail::spake2
