/*
 * Compares the OpenSSL wrappers with published test vectors, so that a wrong parameter, mode or
 * input order shows up as a wrong value. Beyond the vectors, it checks what the wrappers add
 * themselves: a cipher context reused across messages and after failures, input given in parts,
 * and the refusal of an all-zero X25519 result. Inputs and expected values are written as hex and
 * decoded by the two helpers.
 */
#include "transport/secure/detail/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"

namespace transport::secure::detail {
namespace {

base::Bytes hex(std::string_view text) { return base::from_hex(text).value(); }
// Gives the fixed-size array that Key32 binds to. The text must decode to at most 32 bytes, since
// the copy is bounded by the input alone; a shorter one would leave zeros at the end.
std::array<std::uint8_t, 32> key(std::string_view text) {
  base::Bytes b = hex(text);
  std::array<std::uint8_t, 32> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// RFC 8439 section 2.8.2.
TEST(Crypto, ChaChaPolySealsAndOpensTheRfc8439Example) {
  auto k = key("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  base::Bytes nonce = hex("070000004041424344454647");
  base::Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  const std::string kCiphertext =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116";
  const std::string kTag = "1ae10b594f09e26a7e902ecbd0600691";

  ChaChaPoly cipher(k);
  base::Bytes data(text.begin(), text.end());
  std::array<std::uint8_t, 16> tag{};
  // A span of fixed size needs an explicit pointer and count when made from a vector. It only
  // views nonce, which must therefore outlive it.
  auto n = std::span<const std::uint8_t, 12>(nonce.data(), 12);
  // Twice, to show the reused context starts each message afresh.
  for (int round = 0; round < 2; ++round) {
    // seal and open work in place, so each round starts from a new copy of the plaintext.
    base::Bytes sealed = data;
    ASSERT_TRUE(cipher.seal(n, ad, sealed, tag));
    EXPECT_EQ(base::to_hex(sealed), kCiphertext);
    EXPECT_EQ(base::to_hex(tag), kTag);
    ASSERT_TRUE(cipher.open(n, ad, sealed, tag));
    EXPECT_EQ(sealed, data);
  }

  base::Bytes sealed = data;
  ASSERT_TRUE(cipher.seal(n, ad, sealed, tag));
  struct Case {
    const char* what;
    // The ciphertext is 114 bytes long, so index 113 is its last byte and 117 stands for byte 3 of
    // the tag.
    std::size_t byte;  // flipped in the ciphertext, or in the tag past its end
  } kCases[] = {{"first ciphertext byte", 0}, {"last ciphertext byte", sealed.size() - 1},
                {"tag byte", sealed.size() + 3}};
  for (const Case& c : kCases) {
    // Both copies are made anew for each case: open overwrites its buffer even when it fails, and
    // flips must not add up.
    base::Bytes copy = sealed;
    auto t = tag;
    if (c.byte < copy.size()) copy[c.byte] ^= 1; else t[c.byte - copy.size()] ^= 1;
    EXPECT_FALSE(cipher.open(n, ad, copy, t)) << c.what;
  }
  base::Bytes other_ad = ad;
  // The ciphertext and tag are untouched here, so a refusal can only come from the associated
  // data.
  other_ad[0] ^= 1;
  base::Bytes copy = sealed;
  EXPECT_FALSE(cipher.open(n, other_ad, copy, tag));
  // A failure leaves the context usable.
  ASSERT_TRUE(cipher.open(n, ad, sealed, tag));
  EXPECT_EQ(sealed, data);
}

// RFC 5869 test case 1.
TEST(Crypto, HkdfSha256MatchesRfc5869) {
  base::Bytes ikm(22, 0x0b);
  auto prk = hkdf_extract(hex("000102030405060708090a0b0c"), ikm);
  EXPECT_EQ(base::to_hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes need two HMAC blocks, 32 and then 10, so the chaining from one block to the next is
  // covered too.
  base::Bytes okm(42);
  hkdf_expand(prk, hex("f0f1f2f3f4f5f6f7f8f9"), okm);
  EXPECT_EQ(base::to_hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// BLAKE2s gets "abc" as two parts and must still match the digest of the whole string.
TEST(Crypto, HashesMatchTheirStandards) {
  // RFC 7693 appendix B.
  EXPECT_EQ(base::to_hex(blake2s({base::as_bytes("a"), base::as_bytes("bc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // FIPS 180-2 example.
  EXPECT_EQ(base::to_hex(sha256(base::as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 1.
  EXPECT_EQ(base::to_hex(hmac_sha256(base::Bytes(20, 0x0b), base::as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

// RFC 7748 sections 5.2 and 6.1.
TEST(Crypto, X25519MatchesRfc7748) {
  std::array<std::uint8_t, 32> out{};
  ASSERT_TRUE(x25519(key("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                     key("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"), out));
  EXPECT_EQ(base::to_hex(out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  auto alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(base::to_hex(x25519_base(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(base::to_hex(x25519_base(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // The secret of one side and the public key of the other must give the published shared value,
  // which ties x25519_base and x25519 together.
  ASSERT_TRUE(x25519(alice, x25519_base(bob), out));
  EXPECT_EQ(base::to_hex(out), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  // Points of small order give the all-zero value, which is refused.
  out.fill(0xaa);
  // 64 zero digits decode to 32 zero bytes, the u-coordinate 0, which is a point of small order.
  EXPECT_FALSE(x25519(alice, key(std::string(64, '0')), out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace transport::secure::detail
