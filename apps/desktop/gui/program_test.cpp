// The programs themselves, started as a user would start them.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "desktop/gui/testing/session.hpp"
#include "desktop/startup_message.hpp"
#include "desktop/testing/temp_folder.hpp"

namespace desktop::gui::testing {
namespace {

namespace fs = std::filesystem;
using desktop::testing::TempFolder;

const std::string kProgram = SIDEWELL_PROGRAM;
const std::string kNoEngineLine = "app: the engine did not start: this program has no engine to start";

// A running first instance with its own HOME, up once its engine start was
// reported.
struct FirstInstance {
  TempFolder home{"program"};
  fs::path log = home.path() / "Library/Logs/Sidewell/desktop-shell.log";
  std::unique_ptr<Child> child;

  explicit FirstInstance(std::vector<std::string> words = {}) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), words.begin(), words.end());
    child = std::make_unique<Child>(argv, env());
  }
  std::map<std::string, std::optional<std::string>> env() const { return {{"HOME", home.path().string()}}; }
  bool up() { return wait_for_line(log, kNoEngineLine); }
  // Another launch of the program by the same user; its exit code.
  std::optional<int> again(std::vector<std::string> words) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), words.begin(), words.end());
    Child second(argv, env());
    return second.wait();
  }
};

// Waits for a shown window titled KIVORA; its id.
std::string shown_window() {
  const auto [found, out] = run({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^KIVORA$"});
  return found == 0 ? out.substr(0, out.find('\n')) : "";
}

TEST(ProgramTest, DevelopmentOptionsAreRefusedWithTwo) {
  for (const char* option : {"--demo", "--probe-test-folder"}) {
    TempFolder home("program");
    Child child({kProgram, "--quit", option, "state.json"}, {{"HOME", home.path().string()}});
    EXPECT_EQ(child.wait(), 2) << option;
    EXPECT_EQ(child.err(), std::string("sidewell: ") + option + " is for development builds only\n");
    EXPECT_FALSE(fs::exists(home.path() / "Library")) << option;
  }
}

TEST(ProgramTest, WithoutHomeItEndsWithOneAndSaysWhy) {
  Child child({kProgram}, {{"HOME", std::nullopt}});
  EXPECT_EQ(child.wait(), 1);
  const std::string folders = "there is no folder for the app's files (LOCALAPPDATA or HOME is not set)";
  EXPECT_EQ(child.err(), "app: cannot start: " + folders + "\nKIVORA: " +
                             std::string(startup_message::kFixedText) + "\n\n" + folders + "\n");
}

TEST(ProgramTest, AFirstStartWithQuitEndsAtOnce) {
  TempFolder home("program");
  Child child({kProgram, "--quit", "--background"}, {{"HOME", home.path().string()}});
  EXPECT_EQ(child.wait(), 0);
  EXPECT_FALSE(fs::exists(home.path() / "Library"));
}

TEST(ProgramTest, SecondLaunchesShowDoNothingOrQuit) {
  FirstInstance first({"--background", "-psn_0_1"});
  ASSERT_TRUE(first.up());
  EXPECT_EQ(count_lines(first.log, R"(app: ignored arguments ["-psn_0_1"])"), 1);
  EXPECT_EQ(first.again({"--background"}), 0);
  EXPECT_EQ(first.again({}), 0);
  EXPECT_NE(shown_window(), "");
  EXPECT_EQ(first.again({"--quit"}), 0);
  EXPECT_EQ(first.child->wait(), 0) << first.child->err();
  EXPECT_EQ(count_lines(first.log, "app: quit requested"), 1);
}

TEST(ProgramTest, TerminationSignalsQuitOnce) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    FirstInstance first;
    ASSERT_TRUE(first.up()) << sig;
    first.child->signal(sig);
    first.child->signal(sig);
    EXPECT_EQ(first.child->wait(), 0) << sig << first.child->err();
    EXPECT_EQ(count_lines(first.log, "app: quit requested"), 1) << sig;
  }
}

TEST(ProgramTest, CtrlQQuits) {
  FirstInstance first;
  ASSERT_TRUE(first.up());
  const std::string window = shown_window();
  ASSERT_NE(window, "");
  const auto [pressed, out] = run({"xdotool", "windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+q"});
  EXPECT_EQ(pressed, 0);
  EXPECT_EQ(first.child->wait(), 0) << first.child->err();
  EXPECT_EQ(count_lines(first.log, "app: quit requested"), 1);
}

TEST(ProgramTest, TheDevelopmentFormRunsTheDemoEngine) {
  TempFolder tmp("program");
  const auto state = tmp / "state.json";
  std::ofstream(state) << R"({"hostName":"Demo Mac"})";
  Child child({SIDEWELL_DEV_PROGRAM, "--background", "--demo", state.string()},
              {{"TMPDIR", tmp.path().string()}, {"HOME", std::nullopt}});
  ASSERT_TRUE(child.wait_for_err("demo: log: app: demo mode, no engine; the state comes from the file\n"));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(child.err().find("demo: log: app: quit requested\ndemo: quit\n") != std::string::npos) << child.err();
}

}  // namespace
}  // namespace desktop::gui::testing
