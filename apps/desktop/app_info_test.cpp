#include "desktop/app_info.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include "desktop/platform/mac.hpp"
#include "desktop/testing/temp_folder.hpp"

namespace desktop::app_info {
namespace {

namespace fs = std::filesystem;

TEST(AppInfoTest, TheSystemText) {
  EXPECT_EQ(macos_info("14.5\n").text, "macOS 14.5");
  EXPECT_EQ(macos_info(" \n\t").text, "macOS");
  EXPECT_EQ(macos_info(std::nullopt).text, "macOS");
  EXPECT_EQ(macos_info("14.5").name, "macos");
  EXPECT_EQ(macos_info("14.5").build, std::nullopt);
}

TEST(AppInfoTest, TheVersionToolIsRunWhenThere) {
  testing::TempFolder dir("sw-vers");
  const fs::path tool = dir / "sw_vers";
  std::ofstream(tool) << "#!/bin/sh\n[ \"$1\" = -productVersion ] && printf '14.5\\n'\n";
  ::chmod(tool.c_str(), 0755);
  const fs::path failing = dir / "failing";
  std::ofstream(failing) << "#!/bin/sh\necho 14.5; exit 1\n";
  ::chmod(failing.c_str(), 0755);
  const auto no_language = [] { return std::optional<std::string>(); };
  EXPECT_EQ(platform::mac::os_info(tool.string(), no_language).text, "macOS 14.5");
  EXPECT_EQ(platform::mac::os_info(failing.string(), no_language).text, "macOS");
  // No such tool here, as on this system.
  EXPECT_EQ(platform::mac::os_info((dir / "missing").string(), no_language).text, "macOS");
  EXPECT_EQ(platform::mac::os_info(tool.string(), [] { return std::optional<std::string>("fr-FR"); }).language,
            "fr-FR");
}

// The language is the user's first preferred one, as the platform layer
// reads it, never the session's locale (a program started from Finder has
// no LANG). Each case in a fresh process, whose stand-in Mac reads its
// environment at first use.
TEST(AppInfoTest, TheComputersLanguageIsTheUsersFirstPreferredOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* languages;             // SIDEWELL_SIM_LANGUAGES
    std::optional<const char*> lang;   // LANG
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"de", std::nullopt, "de"},
      {"pt-BR,en-GB", "fr_FR.UTF-8", "pt-BR"},
      {"", "fr_FR.UTF-8", std::nullopt},
  };
  const std::vector<std::string> variables = {"SIDEWELL_SIM_LANGUAGES", "SIDEWELL_SIM_DEFAULTS", "SIDEWELL_SIM_CONTROL",
                                              "LANG", "LC_ALL", "LC_MESSAGES"};
  std::vector<std::optional<std::string>> saved;
  for (const std::string& v : variables) {
    const char* value = std::getenv(v.c_str());
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.languages);
    for (const std::string& v : variables) ::unsetenv(v.c_str());
    ::setenv("SIDEWELL_SIM_LANGUAGES", c.languages, 1);
    if (c.lang) ::setenv("LANG", *c.lang, 1);
    EXPECT_EXIT(std::_Exit(platform::mac::computer_language() == c.want ? 0 : 1), ::testing::ExitedWithCode(0), "");
  }
  for (std::size_t i = 0; i < variables.size(); ++i) {
    if (saved[i]) {
      ::setenv(variables[i].c_str(), saved[i]->c_str(), 1);
    } else {
      ::unsetenv(variables[i].c_str());
    }
  }
}

TEST(AppInfoTest, ThePagesFacts) {
  files::Folders folders{"/home/a/Library/Application Support/Sidewell", "/home/a/Library/Logs/Sidewell",
                         "/home/a/Library/Application Support/Sidewell/metrics"};
  OsInfo os = macos_info("14.5");
  EXPECT_EQ(AppInfo::create(folders, os, false).to_json().dump(),
            R"({"version":"0.1.2","build":879,"os":"macOS 14.5","osName":"macos","osBuild":null,"osLanguage":null,)"
            R"("logDir":"/home/a/Library/Logs/Sidewell","metricsDir":"/home/a/Library/Application Support/Sidewell/metrics",)"
            R"("development":false,"demo":false,"firstRelease":false})");
  os.language = "de";
  const auto info = AppInfo::create(folders, os, true).to_json();
  EXPECT_EQ(info["osLanguage"], "de");
  EXPECT_EQ(info["demo"], true);
}

}  // namespace
}  // namespace desktop::app_info
