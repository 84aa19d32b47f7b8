#include "desktop/ui_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/testing/temp_folder.hpp"

namespace desktop::ui_settings {
namespace {

TEST(UiSettingsTest, TheFileTheAppWrites) {
  const UiSettings s{"zh-Hant", 3, false, true};
  EXPECT_EQ(s.text(),
            "# Sidewell desktop app settings, written by the app.\n"
            "language=zh-Hant\n"
            "introduction_completed_version=3\n"
            "update_automatically=false\n"
            "share_usage_data=true\n");
  EXPECT_EQ(UiSettings::parse(s.text()), s);
  // CRLF, a byte-order mark before the first key and spaces around "=" read the same.
  EXPECT_EQ(UiSettings::parse("\xEF\xBB\xBFlanguage = zh-Hant\r\n introduction_completed_version= 3 \r\n"
                              "update_automatically =false\r\nshare_usage_data=true\r\n"),
            s);
}

TEST(UiSettingsTest, LinesAreTakenOnlyWhenGood) {
  struct Case {
    const char* name;
    const char* text;
    UiSettings expected;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"fr", "language=fr\n", {"fr", 0, true, true}},
      {"a name, capitals, empty", "language=French\nlanguage=EN\nlanguage=\n", {}},
      {"the last good line wins", "language=de\nlanguage=de\nlanguage=xx\n", {"de", 0, true, true}},
      {"largest version", "introduction_completed_version=4294967295\n", {"system", 4294967295u, true, true}},
      {"one past 32 bits keeps the earlier", "introduction_completed_version=7\nintroduction_completed_version=4294967296\n",
       {"system", 7, true, true}},
      {"a plus sign", "introduction_completed_version=+12\n", {"system", 12, true, true}},
      {"minus, lone plus, letters", "introduction_completed_version=-1\nintroduction_completed_version=+\n"
       "introduction_completed_version=1a\n", {}},
      {"True and yes", "update_automatically=True\nshare_usage_data=yes\n", {}},
      {"false", "update_automatically=false\nshare_usage_data=false\n", {"system", 0, false, false}},
      {"comments, no '=', unknown keys, case of keys", "#language=de\nlanguage\nLanguage=de\ncolour=red\n", {}},
      {"no line feed at the end", "language=ja", {"ja", 0, true, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(UiSettings::parse(c.text), c.expected) << c.name;
}

TEST(UiSettingsTest, LoadGivesTheDefaultsForAMissingOrBadFile) {
  testing::TempFolder dir("ui-settings");
  EXPECT_EQ(UiSettings::load(dir / "missing.ini"), UiSettings{});
  std::ofstream(dir / "bad.ini", std::ios::binary) << "language=de\n\xff\n";
  EXPECT_EQ(UiSettings::load(dir / "bad.ini"), UiSettings{});
  std::ofstream(dir / "good.ini", std::ios::binary) << "language=de\n";
  EXPECT_EQ(UiSettings::load(dir / "good.ini").language, "de");
}

TEST(UiSettingsTest, ThePagesJson) {
  EXPECT_EQ(UiSettings({"de", 2, false, true}).to_json().dump(),
            R"({"language":"de","introductionCompletedVersion":2,"updateAutomatically":false,"shareUsageData":true})");
  struct Case {
    const char* text;
    std::optional<UiSettings> accepted;
    const char* refusal;
  };
  const Case cases[] = {
      {R"({"language":"de","introductionCompletedVersion":2,"updateAutomatically":false,"shareUsageData":false})",
       UiSettings{"de", 2, false, false}, ""},
      {R"({"language":"de","introductionCompletedVersion":4294967295})", UiSettings{"de", 4294967295u, true, true}, ""},
      {R"(["fr",1])", UiSettings{"fr", 1, true, true}, ""},
      {R"(["fr",1,false,false])", UiSettings{"fr", 1, false, false}, ""},
      // Any text: the language is checked when saving.
      {R"({"language":"xx","introductionCompletedVersion":0})", UiSettings{"xx", 0, true, true}, ""},
      {R"({"introductionCompletedVersion":2})", std::nullopt, "settings: missing field \"language\""},
      {R"({"language":"de"})", std::nullopt, "settings: missing field \"introductionCompletedVersion\""},
      {R"({"language":"de","language":"fr","introductionCompletedVersion":2})", std::nullopt,
       "settings: repeated field \"language\""},
      {R"({"language":"de","introductionCompletedVersion":2,"theme":"dark"})", std::nullopt,
       "settings: unknown field \"theme\""},
      {R"({"language":1,"introductionCompletedVersion":2})", std::nullopt, "settings: \"language\" must be a string"},
      {R"({"language":"de","introductionCompletedVersion":2.5})", std::nullopt,
       "settings: \"introductionCompletedVersion\" must be a whole number from 0 to 4294967295"},
      {R"({"language":"de","introductionCompletedVersion":-1})", std::nullopt,
       "settings: \"introductionCompletedVersion\" must be a whole number from 0 to 4294967295"},
      {R"({"language":"de","introductionCompletedVersion":4294967296})", std::nullopt,
       "settings: \"introductionCompletedVersion\" must be a whole number from 0 to 4294967295"},
      {R"({"language":"de","introductionCompletedVersion":1,"shareUsageData":"true"})", std::nullopt,
       "settings: \"shareUsageData\" must be true or false"},
      {R"(["fr"])", std::nullopt, "settings: an array of 2 to 4 values, not 1"},
      {R"(["fr",1,true,true,true])", std::nullopt, "settings: an array of 2 to 4 values, not 5"},
      {R"("de")", std::nullopt, "settings: not an object"},
  };
  for (const auto& c : cases) {
    const auto got = UiSettings::parse_page(c.text);
    if (c.accepted) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.accepted) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error(), c.refusal) << c.text;
    }
  }
  EXPECT_TRUE(UiSettings::parse_page("{").error().starts_with("settings: not JSON: "));
}

}  // namespace
}  // namespace desktop::ui_settings
