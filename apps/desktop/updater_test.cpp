#include "desktop/updater.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/testing/temp_folder.hpp"

namespace desktop::updater {
namespace {

namespace fs = std::filesystem;

struct Started {
  std::vector<std::string> log;
  std::vector<usage_analytics::Event> recorded;
  std::shared_ptr<Updater> updater;
};

Started start_with(const fs::path& app_dir, std::optional<std::string> marker) {
  if (marker) std::ofstream(app_dir / kMarkerName, std::ios::binary) << *marker;
  Started s;
  s.updater = start(app_dir, "0.1.2",
                    StartHooks{[&](std::string_view line) { s.log.emplace_back(line); },
                               [&](const usage_analytics::Event& e) { s.recorded.push_back(e); }});
  return s;
}

TEST(UpdaterTest, TheMarkerIsJudgedOnceAndDeleted) {
  testing::TempFolder dir("updater");
  const fs::path log13 = dir.path() / "updates" / "0.1.3" / "setup-0.1.3.log";
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    std::vector<std::string> log;
    std::string view;
    bool recorded;
  };
  const Case cases[] = {
      {"no marker", std::nullopt, {"update: off (NoKey)"}, R"({"state":"off","reason":"noKey"})", false},
      {"updated", "from=0.1.1\nto=0.1.2\nat=1790000000\n",
       {"update: from 0.1.1 to 0.1.2: Updated { version: \"0.1.2\" }", "update: off (NoKey)"},
       R"({"state":"updated","version":"0.1.2"})", true},
      {"not installed", "from=0.1.2\nto=0.1.3\nat=1790000000\n",
       {"update: from 0.1.2 to 0.1.3: NotInstalled { version: \"0.1.3\", log: \"" + log13.string() + "\" }",
        "update: off (NoKey)"},
       R"({"state":"notInstalled","version":"0.1.3","log":")" + log13.string() + R"("})", false},
      {"neither version", "from=0.0.9\nto=0.1.0\nat=1790000000\n", {"update: off (NoKey)"},
       R"({"state":"off","reason":"noKey"})", false},
      {"unreadable", "from=zero\n", {"update: off (NoKey)"}, R"({"state":"off","reason":"noKey"})", false},
  };
  for (const auto& c : cases) {
    const auto s = start_with(dir.path(), c.marker);
    EXPECT_EQ(s.log, c.log) << c.name;
    EXPECT_EQ(json_text(s.updater->view()), c.view) << c.name;
    ASSERT_EQ(s.recorded.size(), c.recorded ? 1u : 0u) << c.name;
    if (c.recorded) {
      EXPECT_EQ(std::get<usage_analytics::UpdateInstalled>(s.recorded[0]).from_version, "0.1.1");
    }
    EXPECT_FALSE(fs::exists(dir.path() / kMarkerName)) << c.name;
  }
}

TEST(UpdaterTest, ViewsInTheirForms) {
  EXPECT_EQ(json_text(Idle{}), R"({"state":"idle"})");
  EXPECT_EQ(json_text(Ready{"1.0.0", "n"}), R"({"state":"ready","version":"1.0.0","notes":"n"})");
  EXPECT_EQ(log_form(Checking{}), "Checking");
  EXPECT_EQ(log_form(Ready{"1.0.0", "say \"hi\" \\"}), R"(Ready { version: "1.0.0", notes: "say \"hi\" \\" })");
  EXPECT_EQ(log_form(OffView{Off::DebugBuild}), "Off { reason: DebugBuild }");
  EXPECT_EQ(json_word(Off::NoPlatform), "noPlatform");
  EXPECT_EQ(Updater(OffView{}).install().error(), InstallFailure::NoInstaller);
  EXPECT_FALSE(tray_update());
}

TEST(UpdaterTest, ActiveSessions) {
  struct Case {
    const char* name;
    std::optional<std::string> state;
    int count;
  };
  const Case cases[] = {
      {"no text", std::nullopt, 0},
      {"empty text", "", 1},
      {"not JSON", "{", 1},
      {"not an object", "[]", 1},
      {"no otherSessions", R"({"session":{"state":"idle"}})", 1},
      {"otherSessions not a list", R"({"session":{"state":"idle"},"otherSessions":{}})", 1},
      {"idle", R"({"session":{"state":"idle"},"otherSessions":[]})", 0},
      {"main streaming", R"({"session":{"state":"streaming"},"otherSessions":[]})", 1},
      {"null session, one streaming and one ended",
       R"({"session":null,"otherSessions":[{"state":"streaming"},{"state":"failed"}]})", 1},
      {"all three kinds",
       R"({"session":{"state":"starting"},"otherSessions":[{"state":"reconnecting"},{"state":"streaming"},{},7]})",
       3},
  };
  for (const auto& c : cases) EXPECT_EQ(active_sessions(c.state), c.count) << c.name;
}

}  // namespace
}  // namespace desktop::updater
