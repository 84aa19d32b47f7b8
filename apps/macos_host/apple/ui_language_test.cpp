/*
 * Checks the language list and the language derived from it against a simulated Mac whose global
 * defaults come from a JSON file in a temporary folder. Each case resets the simulation, writes or
 * leaves out the file, and then asks for both results. A second test covers how the simulation
 * takes its list of locale languages from an environment variable.
 */
#include "macos_host/apple/ui_language.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "macsim/control.hpp"
#include "macsim/testing/main_thread.hpp"

namespace macos_host::apple::ui_language {
namespace {

namespace fs = std::filesystem;

TEST(SystemUiLanguages, AppleLanguagesOfTheGlobalDomainComeFirstElseTheLocales) {
  // mkdtemp replaces the X characters in this very string, so afterwards it holds the path of the
  // folder made.
  std::string pattern = (fs::temp_directory_path() / "sidewell-languages-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  const fs::path defaults = folder / "NSGlobalDomain.json";

  struct Case {
    const char* what;
    std::optional<std::string> domain;  // the file's text; none: no file
    std::vector<std::string> locale;
    std::vector<std::string> preferred;
    std::optional<std::string> language;
  };
  const std::vector<std::string> locale{"de-CH", "en-GB"};
  const Case cases[] = {
      {"no global domain", std::nullopt, locale, locale, "de-CH"},
      {"the user's list", R"({"AppleLanguages": ["fr-CA", "en"], "AppleLocale": "fr_CA"})", locale, {"fr-CA", "en"},
       "fr-CA"},
      {"non-strings are skipped", R"({"AppleLanguages": [7, "pt-BR", {"x": 1}, true, "es"]})", locale,
       {"pt-BR", "es"}, "pt-BR"},
      {"an empty list falls back", R"({"AppleLanguages": []})", locale, locale, "de-CH"},
      {"only non-strings fall back", R"({"AppleLanguages": [1, 2]})", locale, locale, "de-CH"},
      {"not a list falls back", R"({"AppleLanguages": "fr"})", locale, locale, "de-CH"},
      {"no such key", R"({"AppleLocale": "fr_CA"})", locale, locale, "de-CH"},
      {"a file that is not JSON", "AppleLanguages = (fr);", locale, locale, "de-CH"},
      {"no language anywhere", std::nullopt, {}, {}, std::nullopt},
      {"a first entry that is no language tag", R"({"AppleLanguages": ["?!", "en"]})", locale, {"?!", "en"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The reset has to come before the change below, since it would wipe the languages and the
    // file path set there.
    macsim::control().reset();
    // Removes the previous case's file; otherwise a case without a domain would read the old one.
    fs::remove(defaults);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // defaults are read.
    if (c.domain) std::ofstream(defaults, std::ios::binary) << *c.domain;
    macsim::control().change([&](macsim::Control& m) {
      m.locale.languages = c.locale;
      m.locale.defaults_file = defaults.string();
    });
    EXPECT_EQ(SystemUiLanguages().preferred(), c.preferred) << c.what;
    const auto language = computer_language();
    // The language comes from the first preferred entry alone: with "?!" before "en" there is
    // none, although both are in the list.
    EXPECT_EQ(language ? std::optional<std::string>(language->tag()) : std::nullopt, c.language) << c.what;
    EXPECT_EQ(macsim::testing::leftovers(), "") << c.what;
  }
  fs::remove_all(folder);
}

TEST(SystemUiLanguages, TheEnvironmentNamesTheLocalesList) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> languages;  // none: refused
  };
  // An empty entry between two commas, or a byte that is not valid UTF-8, refuses the whole text
  // instead of being skipped.
  const Case cases[] = {
      {"fr-CA,en-GB", std::vector<std::string>{"fr-CA", "en-GB"}},
      {"", std::vector<std::string>{}},
      {"fr,,en", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    // The lookup is passed in as a function, so the process's real environment is neither read nor
    // changed; other names count as unset.
    auto got = macsim::control_from_environment([&](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "SIDEWELL_SIM_LANGUAGES") return std::string(c.text);
      return std::nullopt;
    });
    EXPECT_EQ(got.ok(), c.languages.has_value()) << c.text;
    if (got.ok() && c.languages) {
      EXPECT_EQ(got->locale.languages, *c.languages) << c.text;
    }
  }
}

}  // namespace
}  // namespace macos_host::apple::ui_language
