// The programs themselves, started as a user would start them.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "desktop/gui/testing/session.hpp"
#include "desktop/startup_message.hpp"
#include "desktop/testing/temp_folder.hpp"

namespace desktop::gui::testing {
namespace {

namespace fs = std::filesystem;
using desktop::testing::TempFolder;

const std::string kProgram = SIDEWELL_PROGRAM;
// The end of the line the desktop writes into the engine's log once it runs.
const std::string kEngineUpLine = " ms after start)";

// A first instance starts the real engine, which listens on the host's
// ports and searches the LAN: only inside a network of its own.
bool without_private_network() { return std::getenv("SIDEWELL_NO_PRIVATE_NETWORK") != nullptr; }
#define SKIP_WITHOUT_PRIVATE_NETWORK() \
  if (without_private_network()) GTEST_SKIP() << "network namespaces are not permitted here"

// A running first instance with its own HOME (its keychain there too), up
// once its engine runs. Once it does, the desktop's lines go to the
// engine's log; before (and after the engine is taken out) to the desktop's.
struct FirstInstance {
  TempFolder home{"program"};
  fs::path desktop_log = home.path() / "Library/Logs/Sidewell/desktop-shell.log";
  fs::path log = home.path() / "Library/Logs/Sidewell/sidewell.log";
  std::unique_ptr<Child> child;

  explicit FirstInstance(std::vector<std::string> words = {}) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), words.begin(), words.end());
    child = std::make_unique<Child>(argv, env());
  }
  std::map<std::string, std::optional<std::string>> env() const { return {{"HOME", home.path().string()}}; }
  bool up() { return wait_for_line(log, kEngineUpLine); }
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
  SKIP_WITHOUT_PRIVATE_NETWORK();
  FirstInstance first({"--background", "-psn_0_1"});
  ASSERT_TRUE(first.up());
  EXPECT_EQ(count_lines(first.desktop_log, R"(app: ignored arguments ["-psn_0_1"])"), 1);
  EXPECT_EQ(first.again({"--background"}), 0);
  EXPECT_EQ(first.again({}), 0);
  EXPECT_NE(shown_window(), "");
  EXPECT_EQ(first.again({"--quit"}), 0);
  EXPECT_EQ(first.child->wait(), 0) << first.child->err();
  EXPECT_EQ(count_lines(first.log, "app: quit requested"), 1);
}

TEST(ProgramTest, TerminationSignalsQuitOnce) {
  SKIP_WITHOUT_PRIVATE_NETWORK();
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
  SKIP_WITHOUT_PRIVATE_NETWORK();
  FirstInstance first;
  ASSERT_TRUE(first.up());
  const std::string window = shown_window();
  ASSERT_NE(window, "");
  const auto [pressed, out] = run({"xdotool", "windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+q"});
  EXPECT_EQ(pressed, 0);
  EXPECT_EQ(first.child->wait(), 0) << first.child->err();
  EXPECT_EQ(count_lines(first.log, "app: quit requested"), 1);
}

// The real engine: the application service over the stand-in Mac, its keys
// in the keychain under HOME, up with the program and stopped by its quit.
TEST(ProgramTest, TheEngineRunsFromStartToQuit) {
  SKIP_WITHOUT_PRIVATE_NETWORK();
  FirstInstance first({"--background"});
  ASSERT_TRUE(first.up()) << first.child->err();
  EXPECT_EQ(count_lines(first.log, "app: Sidewell 0.1.2 started (native app)"), 1);
  EXPECT_EQ(count_lines(first.log, "keys in the Keychain (com.farrowgate.sidewell.host-keys, host)"), 1);
  const auto keychain = first.home / ".local/share/sidewell-sim/keychain";
  EXPECT_EQ(std::distance(fs::directory_iterator(keychain), fs::directory_iterator()), 1);
  EXPECT_EQ(count_lines(first.desktop_log, "app: the engine did not start"), 0);

  first.child->signal(SIGTERM);
  EXPECT_EQ(first.child->wait(), 0) << first.child->err();
  EXPECT_EQ(count_lines(first.log, "app: quit requested"), 1);
  EXPECT_EQ(count_lines(first.log, "app: stopped"), 1);
  std::ifstream log(first.log);
  std::string line, last;
  while (std::getline(log, line)) last = line;
  EXPECT_TRUE(last.ends_with("app: stopped")) << last;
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
