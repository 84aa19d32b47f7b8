#include "desktop/sign_in.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/failing_fsync.hpp"
#include "desktop/platform/mac.hpp"
#include "desktop/testing/temp_folder.hpp"

namespace desktop::sign_in {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SignInTest, ThePropertyListIsByteExact) {
  EXPECT_EQ(Entry{}.text("/Applications/A&B <1>.app/Contents/MacOS/sidewell"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.farrowgate.kivora</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Applications/A&amp;B &lt;1&gt;.app/Contents/MacOS/sidewell</string>\n"
            "\t\t<string>--background</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>LimitLoadToSessionType</key>\n"
            "\t<string>Aqua</string>\n"
            "\t<key>ProcessType</key>\n"
            "\t<string>Interactive</string>\n"
            "\t<key>AssociatedBundleIdentifiers</key>\n"
            "\t<string>com.farrowgate.kivora</string>\n"
            "</dict>\n"
            "</plist>\n");
  EXPECT_EQ(xml_escape("a\"b'c&<>"), "a\"b'c&amp;&lt;&gt;");
}

TEST(SignInTest, TheProgramIsReadBack) {
  struct Case {
    const char* name;
    std::string plist;
    std::optional<std::string> program;
  };
  const Case cases[] = {
      {"as written", Entry{}.text("/A&B <x>/sidewell"), "/A&B <x>/sidewell"},
      {"white space and line breaks",
       "<key>ProgramArguments</key>\n  \t<array>\r\n\n    <string>/x/sidewell</string>", "/x/sidewell"},
      {"the five entities", "<key>ProgramArguments</key><array><string>&amp;&lt;&gt;&quot;&apos;</string>",
       "&<>\"'"},
      {"another entity", "<key>ProgramArguments</key><array><string>/x&nbsp;y</string>", std::nullopt},
      {"a bare ampersand", "<key>ProgramArguments</key><array><string>/x & y</string>", std::nullopt},
      {"no arguments", "<key>Label</key><string>x</string>", std::nullopt},
      {"no array", "<key>ProgramArguments</key><string>/x</string>", std::nullopt},
      {"no string", "<key>ProgramArguments</key><array><true/></array>", std::nullopt},
      {"unclosed", "<key>ProgramArguments</key><array><string>/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_agent_program(c.plist), c.program) << c.name;
}

TEST(SignInTest, PathsAreComparedByComponent) {
  EXPECT_TRUE(same_path("/Applications//KIVORA.app/./Contents/MacOS/sidewell/", "/Applications/KIVORA.app/Contents/MacOS/sidewell"));
  EXPECT_FALSE(same_path("/Applications/KIVORA.app/Contents/MacOS/sidewell", "/Applications/KIVORA.app/Contents/MacOS/other"));
  EXPECT_FALSE(same_path("Applications/sidewell", "/Applications/sidewell"));
  EXPECT_TRUE(starts_this_app("/Users/a/Downloads/KIVORA.app/Contents/MacOS/sidewell",
                              "/Applications/KIVORA 2.app/Contents/MacOS/sidewell"));
  EXPECT_FALSE(starts_this_app("/Users/a/Downloads/KIVORA.app/Contents/MacOS/other",
                               "/Applications/KIVORA.app/Contents/MacOS/sidewell"));
  EXPECT_FALSE(starts_this_app("/opt/KIVORA/Contents/MacOS/sidewell", "/Applications/KIVORA.app/Contents/MacOS/sidewell"));
}

struct SignInFixture : ::testing::Test {
  testing::TempFolder home{"sign-in"};
  fs::path program = home.path() / "Applications/KIVORA & Co.app/Contents/MacOS/sidewell";
  std::shared_ptr<platform::mac::SystemRunKey> key = std::make_shared<platform::mac::SystemRunKey>(
      [this](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME") return home.path().string();
        return std::nullopt;
      });
  fs::path agent(std::string_view label) const { return LaunchAgentKey::file(home.path(), label); }
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(SignInFixture, SwitchingOnAndOff) {
  StartAtSignIn sign_in(program, Entry{}, key);
  EXPECT_FALSE(sign_in.is_enabled());
  ASSERT_TRUE(sign_in.set_enabled(true, {}).ok());
  EXPECT_EQ(read(agent(kLabel)), Entry{}.text(program));
  EXPECT_TRUE(sign_in.is_enabled());
  // Moved elsewhere: off until switched on again, which writes the new path.
  StartAtSignIn moved(home.path() / "Elsewhere/KIVORA.app/Contents/MacOS/sidewell", Entry{}, key);
  EXPECT_FALSE(moved.is_enabled());
  ASSERT_TRUE(moved.set_enabled(true, {}).ok());
  EXPECT_TRUE(moved.is_enabled());
  ASSERT_TRUE(moved.set_enabled(false, {}).ok());
  EXPECT_FALSE(fs::exists(agent(kLabel)));
  EXPECT_TRUE(moved.set_enabled(false, {}).ok()) << "no file to remove";

  // The agent in place but its folder not flushed: on, and one line says so.
  std::vector<std::string> notes;
  {
    const base::testing::FailingFsync failing(base::testing::FailingFsync::Which::Folders);
    ASSERT_TRUE(sign_in.set_enabled(true, [&](std::string_view line) { notes.emplace_back(line); }).ok());
  }
  EXPECT_TRUE(sign_in.is_enabled());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with(agent(kLabel).string() + " is written, but its folder could not be flushed"))
      << notes[0];
}

TEST_F(SignInFixture, FormerLabelsAgents) {
  struct Case {
    const char* name;
    fs::path old_program;
    bool removed;
  };
  const Case cases[] = {
      {"the same path", program, true},
      {"the same path written otherwise", program.parent_path() / "." / "sidewell", true},
      {"this app in another bundle", "/Volumes/KIVORA/KIVORA.app/Contents/MacOS/sidewell", true},
      {"another program", "/Applications/Other.app/Contents/MacOS/other", false},
  };
  for (const auto& c : cases) {
    write(agent(kFormerLabel), Entry{std::string(kFormerLabel)}.text(c.old_program));
    ASSERT_TRUE(StartAtSignIn(program, Entry{}, key).set_enabled(true, {}).ok()) << c.name;
    EXPECT_EQ(fs::exists(agent(kFormerLabel)), !c.removed) << c.name;
    // Switching off leaves former labels' files alone.
    ASSERT_TRUE(StartAtSignIn(program, Entry{}, key).set_enabled(false, {}).ok()) << c.name;
    EXPECT_EQ(fs::exists(agent(kFormerLabel)), !c.removed) << c.name;
  }
}

TEST_F(SignInFixture, WhatReadsAsOff) {
  StartAtSignIn sign_in(program, Entry{}, key);
  write(agent(kLabel), "<key>ProgramArguments</key><array><string>" + program.string() + "&nbsp;</string>");
  EXPECT_FALSE(sign_in.is_enabled()) << "an unknown entity";
  write(agent(kLabel), "\xff\xfe");
  EXPECT_FALSE(sign_in.is_enabled()) << "not text";
  write(agent(kLabel), "  \n" + Entry{}.text(program) + "\n\n");
  EXPECT_TRUE(sign_in.is_enabled()) << "white space around it";
}

TEST_F(SignInFixture, RefusalsWriteNothing) {
  const fs::path translocated = "/private/var/folders/x/AppTranslocation/ABC/d/KIVORA.app/Contents/MacOS/sidewell";
  auto refused = StartAtSignIn(translocated, Entry{}, key).set_enabled(true, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kTranslocated);
  EXPECT_FALSE(fs::exists(agent(kLabel)));

  auto no_home = std::make_shared<platform::mac::SystemRunKey>([](std::string_view) { return std::nullopt; });
  StartAtSignIn homeless(program, Entry{}, no_home);
  EXPECT_FALSE(homeless.is_enabled());
  EXPECT_EQ(homeless.set_enabled(true, {}).error(), "HOME is not set");
  EXPECT_EQ(homeless.set_enabled(false, {}).error(), "HOME is not set");

  // A LaunchAgents folder that cannot be made: the I/O error.
  write(home.path() / "Library", "a file where the folder goes");
  auto blocked = StartAtSignIn(program, Entry{}, key).set_enabled(true, {});
  ASSERT_FALSE(blocked.ok());
  EXPECT_FALSE(blocked.error().empty());
}

}  // namespace
}  // namespace desktop::sign_in
