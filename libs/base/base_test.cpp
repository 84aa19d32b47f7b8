#include <gtest/gtest.h>

#include <string>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"

namespace base {
namespace {

TEST(Result, HoldsValueOrErrorEvenWhenTypesMatch) {
  Result<std::string, std::string> good = std::string("value");
  Result<std::string, std::string> bad = Err{std::string("broken")};
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "value");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "broken");

  Result<void, int> done = ok;
  Result<void, int> failed = Err{7};
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(failed.error(), 7);
}

TEST(Result, MoveOnlyValues) {
  Result<std::unique_ptr<int>, int> r = std::make_unique<int>(5);
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

TEST(ByteReader, BigEndianAndNeverPastTheEnd) {
  const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  ByteReader r(data);
  EXPECT_EQ(r.u16(), 0x0102);
  EXPECT_EQ(r.u32(), 0x03040506u);
  EXPECT_FALSE(r.u16().has_value());  // one byte left
  EXPECT_EQ(r.remaining(), 1u);       // the failed read took nothing
  EXPECT_EQ(r.u8(), 0x07);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.bytes(1).has_value());
}

TEST(ByteWriter, RoundTripsThroughReader) {
  Bytes out;
  ByteWriter(out).u8(0xAB).u16(0xBEEF).u32(0xDEADBEEF).u64(0x0102030405060708ULL).i16(-2);
  ByteReader r(out);
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_EQ(r.u16(), 0xBEEF);
  EXPECT_EQ(r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.u64(), 0x0102030405060708ULL);
  EXPECT_EQ(r.i16(), -2);
  EXPECT_TRUE(r.empty());
}

TEST(SpanWriter, OverflowWritesNothingMore) {
  std::array<std::uint8_t, 5> buf{};
  SpanWriter w(buf);
  w.u32(0x01020304).u16(0x0506);
  EXPECT_TRUE(w.overflowed());
  EXPECT_EQ(w.size(), 4u);
  EXPECT_EQ(buf[4], 0);
}

TEST(Hex, LowerCaseAndStrictParse) {
  const Bytes b = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(to_hex(b), "00abff");
  EXPECT_EQ(from_hex("00ABff"), b);
  EXPECT_FALSE(from_hex("abc").has_value());
  EXPECT_FALSE(from_hex("zz").has_value());
}

TEST(Utf8, ValidityTable) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "abc", true},
      {"two byte", "\xC3\xA9", true},
      {"three byte", "\xE2\x82\xAC", true},
      {"four byte", "\xF0\x9F\x98\x80", true},
      {"max code point", "\xF4\x8F\xBF\xBF", true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lone continuation", "\x80", false},
      {"truncated", "\xE2\x82", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::is_valid(c.text), c.valid) << c.name;
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  // "a", truncated 3-byte sequence, "b", lone continuation byte.
  EXPECT_EQ(utf8::to_valid("a\xE2\x82" "b\x80"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // A surrogate's bytes are replaced one by one: ED is refused at A0.
  EXPECT_EQ(utf8::to_valid("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, TrimmingTakesWhiteSpaceCodePointsFromTheEnds) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view both;
    std::string_view end;
  };
  const Case cases[] = {
      {"empty", "", "", ""},
      {"only spaces and breaks", " \t\r\n ", "", ""},
      {"inner space stays", "  a b  ", "a b", "  a b"},
      {"ideographic and em space", "\xE3\x80\x80x\xE2\x80\x83", "x", "\xE3\x80\x80x"},
      {"NEL is white space", "x\xC2\x85", "x", "x"},
      {"ASCII spaces after a two-byte letter", "\xC3\xA9 \t", "\xC3\xA9", "\xC3\xA9"},
      {"an ASCII space after an em space", "x\xE2\x80\x83 ", "x", "x"},
      {"zero-width space is not", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"an invalid byte stays", " \xFF ", "\xFF", " \xFF"},
      {"U+0145 holds the byte 85", "\xC5\x85", "\xC5\x85", "\xC5\x85"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::trim_white_space(c.text), c.both) << c.name;
    EXPECT_EQ(utf8::trim_end(c.text), c.end) << c.name;
  }
}

TEST(Utf8, ControlsAreCodePoints) {
  EXPECT_TRUE(utf8::is_control(U'\n'));
  EXPECT_TRUE(utf8::is_control(0x7F));
  EXPECT_TRUE(utf8::is_control(0x85));
  EXPECT_FALSE(utf8::is_control(U'é'));
  // U+0145 is encoded C5 85: the byte 0x85 inside it is no control character.
  utf8::Cursor c("\xC5\x85");
  auto cp = c.next();
  ASSERT_TRUE(cp && cp->valid);
  EXPECT_FALSE(utf8::is_control(cp->value));
}

TEST(Utf8, TrimTakesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view text, want;
  };
  const Case kCases[] = {
      {" \t a b \r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {" \xFF ", "\xFF"},                // an invalid byte is kept
      {"", ""},
      {" \n ", ""},
      {"\xC2\x85", ""},                  // NEL
  };
  for (const auto& c : kCases) EXPECT_EQ(utf8::trim_white_space(c.text), c.want) << c.text;
}

TEST(SecretArray, MoveLeavesSourceWiped) {
  SecretArray<4> a;
  a.data()[0] = 9;
  SecretArray<4> b = std::move(a);
  EXPECT_EQ(b.data()[0], 9);
  EXPECT_EQ(a.data()[0], 0);  // NOLINT(bugprone-use-after-move): checking the wipe
}

}  // namespace
}  // namespace base
