/*
 * Checks public keys, identities, session keys and nonces against known values and against results
 * recomputed from the crypto primitives. The fixed values catch a change that both ends would
 * share, which a comparison of host with device cannot see. Freshly generated keys cover
 * properties that must hold for arbitrary input, such as the fingerprint's shape.
 */
#include "transport/secure/keys.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unordered_set>

#include "base/hex.hpp"
#include "transport/secure/detail/crypto.hpp"

namespace transport::secure::keys {
namespace {

// value() throws on a malformed literal, so a typing mistake fails the test instead of yielding an
// empty key.
PublicKey key_of(std::string_view hex) { return PublicKey::from_hex(hex).value(); }

// Also the public key that the secret in the Identity test below must produce.
constexpr std::string_view kKeyHex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

TEST(PublicKey, HexRoundTripsAndRefusesAnythingElse) {
  PublicKey key = key_of(kKeyHex);
  EXPECT_EQ(key.to_hex(), kKeyHex);
  std::string upper(kKeyHex);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(PublicKey::from_hex(upper), key);

  std::string base(kKeyHex);
  // The cases with a space, a g and a non-ASCII character are still 64 bytes long, the last
  // because its character takes two bytes and replaces two digits. They pass the length check, so
  // the digit check has to refuse them.
  struct Case {
    const char* what;
    std::string text;
  } kCases[] = {
      {"63 digits", base.substr(1)},
      {"65 digits", base + "0"},
      {"a space", fmt::format(" {}", base.substr(1))},
      {"the letter g", fmt::format("g{}", base.substr(1))},
      {"a non-ASCII character", fmt::format("\xc3\xa9{}", base.substr(2))},
      {"empty", ""},
  };
  for (const Case& c : kCases) EXPECT_FALSE(PublicKey::from_hex(c.text)) << c.what;
}

TEST(PublicKey, FingerprintIsTheFirstEightBytesOfSha256) {
  PublicKey key = key_of(kKeyHex);
  std::string digest = base::to_hex(detail::sha256(key.bytes()));
  // Four hex digits are two bytes, so the four groups cover digest bytes 0 to 7.
  std::string expected = digest.substr(0, 4) + "-" + digest.substr(4, 4) + "-" + digest.substr(8, 4) +
                         "-" + digest.substr(12, 4);
  EXPECT_EQ(key.fingerprint(), expected);
  // Sixteen digits and three dashes make 19. Several random keys make it likely that some byte is
  // below 0x10, which would shorten the text if the zero padding were lost.
  for (int i = 0; i < 8; ++i) {
    std::string fp = Identity::generate().public_key().fingerprint();
    EXPECT_EQ(fp.size(), 19u);
    EXPECT_EQ(std::count(fp.begin(), fp.end(), '-'), 3);
  }
}

TEST(PublicKey, SmallOrderPointsAreNotAcceptable) {
  // The points of order 1, 2, 4 and 8 on Curve25519 (u-coordinates), and
  // their non-canonical twins above p.
  const char* kSmallOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* hex : kSmallOrder) EXPECT_FALSE(key_of(hex).is_acceptable()) << hex;
  // Ordinary keys must pass, or a check that refuses everything would satisfy the loop above.
  EXPECT_TRUE(key_of(kKeyHex).is_acceptable());
  EXPECT_TRUE(Identity::generate().public_key().is_acceptable());
}

TEST(PublicKey, ComparesAndHashesByBytes) {
  PublicKey a = key_of(kKeyHex);
  PublicKey b = Identity::generate().public_key();
  // The second a hashes and compares equal to the first, so the set drops it and keeps two keys.
  std::unordered_set<PublicKey> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(a, key_of(kKeyHex));
  EXPECT_NE(a, b);
}

TEST(Identity, PublicKeyIsTheX25519OfTheRawSecret) {
  // RFC 7748 section 6.1, Alice.
  auto secret = base::from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb").value();
  Identity alice(std::span<const std::uint8_t, 32>(secret.data(), 32));
  EXPECT_EQ(alice.public_key().to_hex(), kKeyHex);
  // The secret must come back unclamped. Its first byte is 0x77, which clamping would turn into
  // 0x70.
  EXPECT_TRUE(std::equal(secret.begin(), secret.end(), alice.secret().begin()));
  EXPECT_NE(Identity::generate().public_key(), Identity::generate().public_key());
}

TEST(SessionKeys, BothRolesHoldTheSameKeysSwapped) {
  std::array<std::uint8_t, 64> split{};
  // Bytes 0 to 63 make the two halves of the split differ, so mixing them up would change the
  // result.
  for (std::size_t i = 0; i < split.size(); ++i) split[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, 32> hash{};
  hash.fill(0x42);
  SessionKeys host = SessionKeys::derive(split, hash, true);
  SessionKeys device = SessionKeys::derive(split, hash, false);
  auto same = [](const Key& a, const Key& b) { return std::equal(a.data(), a.data() + 32, b.data()); };
  EXPECT_TRUE(same(host.control_send, device.control_recv));
  EXPECT_TRUE(same(host.control_recv, device.control_send));
  EXPECT_TRUE(same(host.video_send, device.video_recv));
  EXPECT_TRUE(same(host.video_recv, device.video_send));
  // Direction and channel each have their own label, so neither pair may share a key.
  EXPECT_FALSE(same(host.control_send, host.control_recv));
  EXPECT_FALSE(same(host.control_send, host.video_send));

  // The host's control send key is HKDF's "host to client" label.
  auto prk = detail::hkdf_extract(hash, split);
  std::array<std::uint8_t, 32> expected{};
  detail::hkdf_expand(prk, base::as_bytes("sidewell v2 control host to client"), expected);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), host.control_send.data()));
  detail::hkdf_expand(prk, base::as_bytes("sidewell v2 video client to host"), expected);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), host.video_recv.data()));

  // Another hash gives other keys.
  hash[0] ^= 1;
  // One flipped bit in the hash, with the same split, must change the key: the keys are bound to
  // the transcript.
  EXPECT_FALSE(same(SessionKeys::derive(split, hash, true).control_send, host.control_send));
}

TEST(Nonce, IsBigEndianAfterFourZeroBytes) {
  EXPECT_EQ(base::to_hex(nonce(0)), "000000000000000000000000");
  EXPECT_EQ(base::to_hex(nonce(1)), "000000000000000000000001");
  // Eight different bytes show the order of the counter, and the largest counter below shows that
  // it never spills into the four leading zeros.
  EXPECT_EQ(base::to_hex(nonce(0x0102030405060708)), "000000000102030405060708");
  EXPECT_EQ(base::to_hex(nonce(UINT64_MAX)), "00000000ffffffffffffffff");
}

}  // namespace
}  // namespace transport::secure::keys
