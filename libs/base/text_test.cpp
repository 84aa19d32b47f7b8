// The text helpers of our own lines: trimming, cutting and quoting outside text.

#include <gtest/gtest.h>

#include <string>

#include "base/quoted.hpp"
#include "base/utf8.hpp"

namespace base {
namespace {

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"nothing to trim", "a b", "a b"},
      {"ascii both ends", " \t a b \r\n", "a b"},
      {"ideographic and no-break spaces", "\xE3\x80\x80Mac\xC2\xA0", "Mac"},
      {"only white space", " \xE2\x80\x83 ", ""},
      {"empty", "", ""},
      {"an invalid byte is kept", "\x80 ", "\x80"},
      {"zero width space is no white space", "\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::trim_white_space(c.text), c.trimmed) << c.name;
}

TEST(Utf8, CutsAtACharacterBoundary) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view want;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xc3\xa9", 3, "ab"},  // the two-byte letter would end past the limit
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
      {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"},
      {"\xe2\x82\xac", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::cut_at_boundary(c.text, c.max), c.want) << c.text << " " << c.max;
}

TEST(Quoted, EscapesWhatCouldBreakOrFakeALine) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain text unchanged", "iPad \xC3\xA9", kNoLimit, "iPad \xC3\xA9"},
      {"quote and backslash", "a\"b\\c", kNoLimit, "a\\\"b\\\\c"},
      {"line breaks and tab", "a\nb\rc\td", kNoLimit, "a\\nb\\rc\\td"},
      {"other controls by code point", std::string("\x01\x7F\xC2\x85", 4), kNoLimit, "\\u{1}\\u{7f}\\u{85}"},
      {"line separator", "a\xE2\x80\xA8", kNoLimit, "a\\u{2028}"},
      {"invalid byte", "a\xFF", kNoLimit, "a\\u{fffd}"},
      {"cut after the limit", "abcdef", 3, "abc..."},
      {"exactly the limit", "abc", 3, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.text, c.limit), c.escaped) << c.name;
  EXPECT_EQ(quoted("a\""), "\"a\\\"\"");
}

}  // namespace
}  // namespace base
