#include "desktop/text.hpp"

#include <gtest/gtest.h>

namespace desktop::text {
namespace {

TEST(TextTest, OneLine) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"two\nlines", "two lines"},
      {"\t tab, CR\r, DEL\x7f and C1 \xc2\x85 \xc2\x9f ", "tab, CR , DEL  and C1"},
      {"inner   runs stay", "inner   runs stay"},
      {"\xe3\x80\x80ideographic space and NBSP\xc2\xa0", "ideographic space and NBSP"},
      {"\n\r\t", ""},
      {"bad \xff byte", "bad \xff byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.in), c.out) << c.in;
}

TEST(TextTest, PrefixesInTheirUnits) {
  const std::string astral = "\xf0\x9f\x98\x80";  // U+1F600: 4 bytes, 2 code units, 1 character
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string utf16, chars;
  };
  const Case cases[] = {
      {"short text", "abc", 5, "abc", "abc"},
      {"ASCII cut", "abcdef", 4, "abcd", "abcd"},
      {"an astral character never split", "a" + astral + astral, 2, "a", "a" + astral},
      {"astral characters fill two units each", astral + astral + astral, 5, astral + astral, astral + astral + astral},
      {"two-byte characters count one", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9"},
      {"zero", "abc", 0, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_utf16(c.text, c.limit), c.utf16) << c.name;
    EXPECT_EQ(first_chars(c.text, c.limit), c.chars) << c.name;
  }
}

TEST(TextTest, DebugListQuotesEachWord) {
  EXPECT_EQ(debug_list(std::vector<std::string>{}), "[]");
  EXPECT_EQ(debug_list(std::vector<std::string>{"-psn_0_1"}), "[\"-psn_0_1\"]");
  EXPECT_EQ(debug_list(std::vector<std::string>{"a \"b\"", "c\\d\ne"}), R"(["a \"b\"", "c\\d\ne"])");
}

}  // namespace
}  // namespace desktop::text
