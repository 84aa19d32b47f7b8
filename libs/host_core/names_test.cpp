/*
 * Pins down how a reported device name is cleaned for display and when a nickname replaces it. The
 * cleaning table runs whole names through splitting, title case and the repeat check, in that
 * order. The maker table tests the title-case step alone, and the last test covers the choice
 * between nickname and cleaned name.
 */
#include "host_core/names.hpp"

#include <gtest/gtest.h>

namespace host_core::names {
namespace {

TEST(CleanDeviceName, Table) {
  struct Case {
    const char* name;
    std::string_view raw;
    std::string_view want;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\x7f" "FE"
  // written as one would be a single escape. The row "XIAOMI_Xiaomi_Pad" depends on order, though
  // not on case, since the repeat check ignores ASCII case.
  const Case kCases[] = {
      {"underscores split words and title-case makers", "SAMSUNG_SM_T870", "Samsung SM T870"},
      {"no underscore keeps capitals", "SAMSUNG SM-T870", "SAMSUNG SM-T870"},
      {"three-letter words keep their case", "GALAXY_TAB", "Galaxy TAB"},
      {"white space collapses", "  Pixel\t\t7  ", "Pixel 7"},
      {"repeated maker is dropped", "Pixel pixel 7", "Pixel 7"},
      {"two words are never merged", "iPad iPad", "iPad iPad"},
      {"only underscores give nothing", "___", ""},
      {"white space only gives nothing", " \t\n", ""},
      {"control characters become spaces", "Tab\x01S9\x7f" "FE", "Tab S9 FE"},
      {"C1 controls become spaces", "Tab\xc2\x85S9", "Tab S9"},
      {"Unicode white space splits", "Mi\xe3\x80\x80Pad\xe2\x80\x83" "5", "Mi Pad 5"},
      {"non-ASCII letters stay", "Hélène's iPad", "Hélène's iPad"},
      {"mixed-case maker stays with underscores", "Google_Pixel_8", "Google Pixel 8"},
      {"non-ASCII capitals are no maker word", "ÉCRAN_GRAND", "ÉCRAN Grand"},
      {"repeat check ignores ASCII case only", "ÉCRAN écran 2", "ÉCRAN écran 2"},
      {"repeat check after title case", "XIAOMI_Xiaomi_Pad", "Xiaomi Pad"},
      {"invalid UTF-8 is replaced", "Pad\xff" "1", "Pad\xef\xbf\xbd" "1"},
      // Behind U+202E (right-to-left override) "daPi ruoY" reads "Your iPad".
      {"bidi override is dropped", "\xe2\x80\xae" "daPi ruoY", "daPi ruoY"},
      {"bidi isolates and embeddings are dropped", "\xe2\x81\xa6Pad\xe2\x81\xa9 \xe2\x80\xaa" "7\xe2\x80\xac",
       "Pad 7"},
      {"zero-width characters are dropped, not spaces", "Your\xe2\x80\x8b iPad\xe2\x80\x8d\xe2\x80\x8f", "Your iPad"},
      {"a name of only invisible characters gives nothing", "\xe2\x80\x8b\xe2\x81\xa8", ""},
      {"U+200A is still white space", "Mi\xe2\x80\x8aPad", "Mi Pad"},
      {"the marks and U+2065 next to the range stay", "A\xe2\x80\x90" "B\xe2\x81\xa5", "A\xe2\x80\x90" "B\xe2\x81\xa5"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(clean_device_name(c.raw), c.want) << c.name;
  }
}

TEST(MakerInTitleCase, Table) {
  struct Case {
    std::string_view word;
    std::string_view want;
  };
  // "SONY" has the fewest letters that change; "ABC" is one short. A digit or hyphen rules a word
  // out, so "T870" and "SM-T" stay.
  const Case kCases[] = {
      {"SAMSUNG", "Samsung"}, {"SONY", "Sony"}, {"LG", "LG"}, {"ABC", "ABC"},
      {"T870", "T870"},       {"Pixel", "Pixel"}, {"SM-T", "SM-T"}, {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(maker_in_title_case(c.word), c.want) << c.word;
}

TEST(DisplayName, NicknameWinsExactlyAsTyped) {
  // Cleaning would turn this nickname into "my TAB", so the spaces and the underscore show that it
  // is passed over.
  EXPECT_EQ(display_name(std::string("  my  TAB_ "), "SAMSUNG_SM_T870"), "  my  TAB_ ");
  EXPECT_EQ(display_name(std::string(""), "SAMSUNG_SM_T870"), "");
  EXPECT_EQ(display_name(std::nullopt, "SAMSUNG_SM_T870"), "Samsung SM T870");
}

}  // namespace
}  // namespace host_core::names
