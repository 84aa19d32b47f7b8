#include "desktop/platform/mac.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "desktop/testing/temp_folder.hpp"
#include "host_core/calendar.hpp"

namespace desktop::platform::mac {
namespace {

using testing::TempFolder;

std::string script(const TempFolder& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path.string();
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MacTest, OpenRunsTheOpenerWithTheTargetAsItsOnlyArgument) {
  TempFolder dir("open");
  const auto record = dir / "args";
  const std::string opener =
      script(dir, "opener", "printf '%s\\n' \"$#\" \"$1\" > '" + record.string() + "'\n");
  const std::string target = "https://kivora.example/a b;$(touch pwned)'\"";
  ASSERT_TRUE(open(target, opener).ok());
  EXPECT_EQ(read(record), "1\n" + target + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(MacTest, OpenReportsHowTheOpenerFailed) {
  TempFolder dir("open");
  struct Case {
    const char* name;
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {"an exit status", script(dir, "fails", "exit 4\n"), "open exited with exit status: 4"},
      {"a signal", script(dir, "killed", "kill -9 $$\n"), "open exited with signal: 9 (SIGKILL)"},
      {"no such program", (dir / "missing").string(), "No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto opened = open("https://kivora.example/", c.program);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }
}

TEST(MacTest, OpenFindsTheOpenerOnThePath) {
  TempFolder dir("open");
  const auto record = dir / "args";
  script(dir, "xdg-open", "printf '%s' \"$1\" > '" + record.string() + "'\n");
  const std::string path = dir.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(open("/home/user/Library/Logs/Sidewell").ok());
  EXPECT_EQ(read(record), "/home/user/Library/Logs/Sidewell");
}

TEST(MacTest, TodayIsTheUtcDateAsText) {
  const std::string date = today();
  EXPECT_TRUE(host_core::calendar::Date::parse(date).has_value()) << date;
  EXPECT_EQ(date, host_core::calendar::UtcCalendar().today().text());
}

}  // namespace
}  // namespace desktop::platform::mac
