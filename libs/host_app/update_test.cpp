#include "host_app/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "host_app/testing/files.hpp"

namespace host_app::update {
namespace {

using host_app::testing::TempFolder;
using host_app::testing::write_file;

TEST(IsVersion, TheVersionRule) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"0.1.2", true},         {"10.0.0-beta.2", true},  {"1.2.3+build.7", true},
      {"1.2.3-", true},        {"1.2.3+x.y", true},      {"01.02.03", true},
      {"1.2.3-rc.1+exp", true}, {"1.2", false},          {"1.2.3.4", false},
      {".1.2", false},         {"1..2", false},          {"1.2.", false},
      {"1.2.3_4", false},      {"", false},              {"v1.2.3", false},
      {"1.2.3 ", false},       {"1.2.x", false},         {"-1.2.3", false},
      {"1.2.3-b\xC3\xA9ta", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_version(c.text), c.valid) << c.text;

  // 64 bytes at most.
  const std::string tail(64 - 6, 'a');
  EXPECT_TRUE(is_version("1.2.3-" + tail));
  EXPECT_FALSE(is_version("1.2.3-" + tail + "a"));
}

TEST(StartedUpdate, ParseRules) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<StartedUpdate> want;
  };
  const StartedUpdate plain{"0.1.1", "0.1.2", 1'700'000'000};
  const Case cases[] = {
      {"three lines", "from=0.1.1\nto=0.1.2\nat=1700000000\n", plain},
      {"any order, no final line feed", "at=1700000000\nto=0.1.2\nfrom=0.1.1", plain},
      {"CRLF and spaces around keys and values", " from = 0.1.1 \r\n\tto=\t0.1.2\r\nat = 1700000000\r\n", plain},
      {"lines that do not fit are ignored", "[update]\n# note\nfrom=0.1.1\nto=0.1.2\nat=1700000000\nx\n", plain},
      {"the first line of a key counts", "from=0.1.1\nto=0.1.2\nto=0.2.0\nat=1700000000\n", plain},
      {"an invalid first value is not rescued by a second",
       "from=0.1.1\nto=0.1\nto=0.1.2\nat=1700000000\n", std::nullopt},
      {"a second = stays in the value", "from=0.1.1\nto=0.1.2=x\nat=1700000000\n", std::nullopt},
      {"keys are case-sensitive", "FROM=0.1.1\nto=0.1.2\nat=1700000000\n", std::nullopt},
      {"missing from", "to=0.1.2\nat=1\n", std::nullopt},
      {"missing to", "from=0.1.1\nat=1\n", std::nullopt},
      {"missing at", "from=0.1.1\nto=0.1.2\n", std::nullopt},
      {"empty at", "from=0.1.1\nto=0.1.2\nat=\n", std::nullopt},
      {"at with a plus sign", "from=0.1.1\nto=0.1.2\nat=+5\n", std::nullopt},
      {"at with a minus sign", "from=0.1.1\nto=0.1.2\nat=-5\n", std::nullopt},
      {"at of 21 digits", "from=0.1.1\nto=0.1.2\nat=000000000000000000001\n", std::nullopt},
      {"at above 64 bits", "from=0.1.1\nto=0.1.2\nat=18446744073709551616\n", std::nullopt},
      {"at of 64 bits", "from=0.1.1\nto=0.1.2\nat=18446744073709551615\n",
       StartedUpdate{"0.1.1", "0.1.2", 18'446'744'073'709'551'615u}},
      {"at with leading zeros", "from=0.1.1\nto=0.1.2\nat=007\n", StartedUpdate{"0.1.1", "0.1.2", 7}},
      {"at in hexadecimal", "from=0.1.1\nto=0.1.2\nat=0x10\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(StartedUpdate::parse(c.text), c.want) << c.name;
}

TEST(StartedUpdate, LoadReadsAtMost512BytesOfUtf8) {
  const std::string marker = "from=0.1.1\nto=0.1.2\nat=7\n";
  // Padded with comment lines to an exact size.
  const auto padded = [&](std::size_t bytes) {
    return marker + "#" + std::string(bytes - marker.size() - 2, 'x') + "\n";
  };
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    bool accepted;
  };
  const Case cases[] = {
      {"exactly 512 bytes", padded(512), true},
      {"513 bytes", padded(513), false},
      {"a missing file", std::nullopt, false},
      {"not UTF-8", marker + "#\xFF\n", false},
      {"a NUL inside a comment", marker + std::string("#\0\n", 3), true},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const auto path = folder / "update-started.ini";
    if (c.bytes) write_file(path, *c.bytes);
    EXPECT_EQ(StartedUpdate::load(path).has_value(), c.accepted) << c.name;
    if (c.bytes) {
      EXPECT_TRUE(std::filesystem::exists(path)) << c.name << ": the app never removes the marker";
    }
  }
  TempFolder folder;
  EXPECT_EQ(StartedUpdate::load(folder.path()), std::nullopt) << "a folder in its place";
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(StartedUpdate::load(folder / "pipe"), std::nullopt) << "a pipe is not waited on";
}

TEST(StartedUpdate, ResultAtStart) {
  const StartedUpdate started{"0.1.1", "0.1.2", 1};
  using Kind = StartResult::Kind;
  EXPECT_EQ(result_at_start(started, "0.1.2"), (StartResult{Kind::Updated, "0.1.2"}));
  EXPECT_EQ(result_at_start(started, "0.1.1"), (StartResult{Kind::NotInstalled, "0.1.2"}));
  EXPECT_EQ(result_at_start(started, "0.1.3"), std::nullopt);
  EXPECT_EQ(result_at_start(started, "0.1.2 "), std::nullopt);
  // `to` is asked first.
  EXPECT_EQ(result_at_start(StartedUpdate{"0.1.2", "0.1.2", 1}, "0.1.2"), (StartResult{Kind::Updated, "0.1.2"}));
}

}  // namespace
}  // namespace host_app::update
