#include "desktop/app_info.hpp"

#include <gtest/gtest.h>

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

TEST(AppInfoTest, LanguageTagsFromTheLocale) {
  EXPECT_EQ(platform::mac::language_tag("fr_FR.UTF-8"), "fr-FR");
  EXPECT_EQ(platform::mac::language_tag("de_DE@euro"), "de-DE");
  EXPECT_EQ(platform::mac::language_tag("ja"), "ja");
  EXPECT_EQ(platform::mac::language_tag("C.UTF-8"), std::nullopt);
  EXPECT_EQ(platform::mac::language_tag("POSIX"), std::nullopt);
  EXPECT_EQ(platform::mac::language_tag("x;y"), std::nullopt);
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
