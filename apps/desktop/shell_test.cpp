#include "desktop/shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "desktop/testing/recording_engine.hpp"
#include "desktop/testing/recording_tray.hpp"
#include "desktop/testing/temp_folder.hpp"

namespace desktop::shell {
namespace {

namespace fs = std::filesystem;
using testing::RecordingEngine;
using testing::TempFolder;
using tray_words::TrayWords;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The texts of a log file, without their timestamps.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
  return lines;
}

files::Folders folders_in(const fs::path& root) { return {root / "app", root / "logs", root / "app" / "metrics"}; }

TEST(ShellTest, SeventeenNotificationsBeforeThePageIsReadyKeepTheLastSixteen) {
  TempFolder dir("shell");
  Shell shell(folders_in(dir.path()), false, {});
  std::vector<std::string> sent;
  const auto send = [&](std::string json) { sent.push_back(std::move(json)); };
  for (int i = 1; i <= 17; ++i) shell.notification_for_page(std::to_string(i), send);
  EXPECT_EQ(sent, std::vector<std::string>{});
  std::optional<PageOpened> answered;
  const PageOpened opened = shell.page_ready([&](const PageOpened& o) { answered = o; });
  std::vector<std::string> expected;
  for (int i = 2; i <= 17; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(opened.held, expected);
  EXPECT_EQ(answered, opened);
  EXPECT_EQ(shell.page_ready(), PageOpened{});
  shell.notification_for_page("18", send);
  EXPECT_EQ(sent, std::vector<std::string>{"18"});
}

// A page that reloads is not ready until it says so again: what comes
// meanwhile is held for it, in order, and the window flag follows the
// states again.
TEST(ShellTest, AReloadedPageGetsWhatCameWhileItLoaded) {
  TempFolder dir("shell");
  Shell shell(folders_in(dir.path()), false, {});
  std::vector<std::string> sent;
  const auto send = [&](std::string json) { sent.push_back(std::move(json)); };
  (void)shell.page_ready();
  shell.notification_for_page("1", send);
  shell.close_page_gate();
  shell.notification_for_page("2", send);
  shell.note_state_for_page(true);
  shell.notification_for_page("3", send);
  EXPECT_EQ(sent, std::vector<std::string>{"1"});
  EXPECT_EQ(shell.page_ready(), (PageOpened{{"2", "3"}, true}));
  shell.notification_for_page("4", send);
  EXPECT_EQ(sent, (std::vector<std::string>{"1", "4"}));
}

TEST(ShellTest, TheWindowFlagFollowsTheLatestStateUntilThePageIsReady) {
  struct Case {
    const char* name;
    std::vector<bool> states;  // whether each state asked for the window
    bool show;
  };
  const Case cases[] = {
      {"no state", {}, false},
      {"a code shown", {true}, true},
      {"a code shown and withdrawn", {true, false}, false},
      {"withdrawn and shown again", {true, false, true}, true},
  };
  TempFolder dir("shell");
  for (const auto& c : cases) {
    Shell shell(folders_in(dir.path()), false, {});
    for (bool asks : c.states) shell.note_state_for_page(asks);
    EXPECT_EQ(shell.page_ready().show_window, c.show) << c.name;
    shell.note_state_for_page(true);  // once ready, nothing is recorded
    EXPECT_FALSE(shell.page_ready().show_window) << c.name;
  }
}

TEST(ShellTest, LogLinesFollowTheEngineSlot) {
  TempFolder dir("shell");
  const auto folders = folders_in(dir.path());
  Shell shell(folders, false, {});
  const fs::path fallback = folders.log / "desktop-shell.log";
  shell.log("app: before the engine");
  auto shared = std::make_shared<RecordingEngine::Shared>();
  ASSERT_EQ(shell.engine().install(std::make_unique<RecordingEngine>(shared)), nullptr);
  shell.log("app: while it runs");
  auto engine = shell.engine().take(std::chrono::seconds(1));
  ASSERT_NE(engine, nullptr);
  shell.log("app: after the take");
  EXPECT_EQ(lines_of(fallback), (std::vector<std::string>{"app: before the engine", "app: after the take"}));
  EXPECT_EQ(shared->log, std::vector<std::string>{"app: while it runs"});
}

TEST(ShellTest, AnEngineThatStartsBeforeAnyLineLeavesNoFallbackLog) {
  TempFolder dir("shell");
  const auto folders = folders_in(dir.path());
  Shell shell(folders, false, {});
  auto shared = std::make_shared<RecordingEngine::Shared>();
  ASSERT_EQ(shell.engine().install(std::make_unique<RecordingEngine>(shared)), nullptr);
  shell.log("app: engine up");
  EXPECT_FALSE(fs::exists(folders.log / "desktop-shell.log"));
  EXPECT_FALSE(fs::exists(folders.log));
}

TEST(ShellTest, AnUnwritableLogFolderDropsLinesAndIsNotTriedAgain) {
  // Tests run as root, who writes anywhere: a file where the folder should
  // be stands in for a folder that cannot be written.
  TempFolder dir("shell");
  auto folders = folders_in(dir.path());
  { std::ofstream(folders.log) << "a file, not a folder"; }
  Shell shell(folders, false, {});
  shell.log("app: lost");
  fs::remove(folders.log);
  shell.log("app: lost as well");  // the one attempt was made: no second open
  EXPECT_FALSE(fs::exists(folders.log));
}

TEST(ShellTest, TwoFirstLinesAtOnceOpenTheFallbackLogOnce) {
  TempFolder dir("shell");
  const auto folders = folders_in(dir.path());
  Shell shell(folders, false, {});
  std::promise<void> go;
  auto ready = go.get_future().share();
  auto a = std::async(std::launch::async, [&] { ready.wait(); shell.log("app: a"); });
  auto b = std::async(std::launch::async, [&] { ready.wait(); shell.log("app: b"); });
  go.set_value();
  a.get();
  b.get();
  auto lines = lines_of(folders.log / "desktop-shell.log");
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"app: a", "app: b"}));
}

TEST(ShellTest, APageLineIsOneLineOfAtMost2000Characters) {
  TempFolder dir("shell");
  const auto folders = folders_in(dir.path());
  Shell shell(folders, false, {});
  std::string sent;
  for (int i = 0; i < 30; ++i) sent += std::string(99, "abcdefghij"[i % 10]) + "\n";  // 3000 characters
  shell.log_from_page(sent);
  std::string expected = "ui: ";
  for (int i = 0; i < 20; ++i) expected += std::string(99, "abcdefghij"[i % 10]) + " ";
  expected.pop_back();  // the log drops the space the last break became
  EXPECT_EQ(lines_of(folders.log / "desktop-shell.log"), std::vector<std::string>{expected});
}

TEST(ShellTest, StateIsNoneUntilSet) {
  TempFolder dir("shell");
  Shell shell(folders_in(dir.path()), false, {});
  EXPECT_FALSE(shell.state());
  shell.set_state("{\"hostName\":\"Mac\"}");
  EXPECT_EQ(shell.state(), "{\"hostName\":\"Mac\"}");
}

TEST(ShellTest, TrayWordsAreCleanedShownAndKept) {
  TempFolder dir("shell");
  const auto folders = folders_in(dir.path());
  Shell shell(folders, false, {});
  TrayWords sent = TrayWords::defaults();
  sent.open = "Open\nit";
  shell.update_tray(sent);  // no tray yet: kept all the same
  EXPECT_EQ(shell.tray_words().open, "Open it");

  testing::TrayRecord record;
  auto tray = tray::Tray::create(std::make_unique<testing::RecordingTray>(record), shell.tray_words(),
                                 [](tray::TrayAction) {});
  ASSERT_TRUE(tray.ok());
  shell.set_tray(std::move(tray).value());
  sent.tooltip = "Streaming to Tab";
  sent.turn_target = tray_words::TurnTarget{"forget:" + std::string(64, 'b'), "landscape"};
  shell.update_tray(sent);
  EXPECT_EQ(record.tooltip, "Streaming to Tab");
  EXPECT_EQ(shell.tray_words().turn_target, sent.turn_target);

  // A refusing tray keeps the earlier words, so the turn action keeps its target.
  record.refuse = "set_tooltip";
  TrayWords other = sent;
  other.tooltip = "Idle";
  other.turn_target.reset();
  shell.update_tray(other);
  EXPECT_EQ(shell.tray_words().turn_target, sent.turn_target);
  EXPECT_EQ(shell.tray_words().tooltip, "Streaming to Tab");
  EXPECT_EQ(lines_of(folders.log / "desktop-shell.log"),
            std::vector<std::string>{"ui: cannot update the tray: the tray refused set_tooltip"});
}

TEST(ShellTest, OnlyTheFirstQuitRequestActs) {
  TempFolder dir("shell");
  Shell shell(folders_in(dir.path()), false, {});
  EXPECT_FALSE(shell.quitting());
  EXPECT_TRUE(shell.begin_quitting());
  EXPECT_FALSE(shell.begin_quitting());
  EXPECT_TRUE(shell.quitting());
}

}  // namespace
}  // namespace desktop::shell
