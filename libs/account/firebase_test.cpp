/*
 * Checks the unpadded base64url encoder and decoder against known vectors, by round trips, and on
 * texts the decoder must refuse or accept loosely.
 */
#include "account/firebase.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace account::firebase {
namespace {

base::Bytes bytes_of(std::string_view text) {
  return base::Bytes(text.begin(), text.end());
}

TEST(Base64UrlTest, EncodesAndDecodesTheStandardVectors) {
  // RFC 4648 section 10, padding left off.
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // In the last case 0xfb 0xff splits into 111110, 111111 and 1111, which is filled up with 00:
  // digits 62, 63 and 60.
  const Case cases[] = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
      // The two characters where the alphabets differ: standard "+/8=".
      {"\xfb\xff", "-_8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64url(base::as_bytes(c.bytes)), c.text) << c.text;
    EXPECT_EQ(from_base64url(c.text), bytes_of(c.bytes)) << c.text;
  }
}

TEST(Base64UrlTest, TicketSizesGiveTheirLengths) {
  EXPECT_EQ(base64url(base::Bytes(0, 0x00)).size(), 0u);
  EXPECT_EQ(base64url(base::Bytes(16, 0xff)).size(), 22u);
  EXPECT_EQ(base64url(base::Bytes(32, 0xa5)).size(), 43u);
}

// Lengths 0 to 63 cover all three remainders modulo 3. The cast wraps the values: n = 7 gives 270,
// stored as 14.
TEST(Base64UrlTest, EveryLengthRoundTrips) {
  base::Bytes bytes;
  for (int n = 0; n < 64; ++n) {
    EXPECT_EQ(from_base64url(base64url(bytes)), bytes) << n;
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

// "A" fails on its length, 4n+1, before its character is looked at; "Zg==" and "Zm/v" have a
// possible length and fail on a character.
TEST(Base64UrlTest, RefusesWhatIsNotUnpaddedUrlSafe) {
  for (std::string_view text : {"Zm9vY", "A", "+", "/", "=", "Zg==", "Zm9v+A", "Zm/v", "Zm 9v",
                                "Zm9v\n", "Zm9\xc3\xa9"}) {
    EXPECT_EQ(from_base64url(text), std::nullopt) << text;
  }
}

TEST(Base64UrlTest, IgnoresTheLowBitsNoByteCarries) {
  // "Zg" and "Zh" differ only in the four bits after the one byte.
  EXPECT_EQ(from_base64url("Zh"), bytes_of("f"));
  // "9" is 111101 and "-" is 111110: they differ only in the two bits left over.
  EXPECT_EQ(from_base64url("Zm9"), from_base64url("Zm-"));
  EXPECT_NE(base64url(*from_base64url("Zh")), "Zh");
}

}  // namespace
}  // namespace account::firebase
