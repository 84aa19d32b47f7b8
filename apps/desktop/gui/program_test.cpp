// The programs themselves, started as a user would start them.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "desktop/gui/testing/session.hpp"
#include "desktop/startup_message.hpp"
#include "desktop/testing/temp_folder.hpp"
#include "host_app/config.hpp"
#include "host_core/testing/device_session.hpp"

namespace desktop::gui::testing {
namespace {

namespace fs = std::filesystem;
using desktop::testing::TempFolder;
using nlohmann::json;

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

  // `prepare` gets the application folder before the start.
  explicit FirstInstance(std::vector<std::string> words = {},
                         const std::function<void(const fs::path&)>& prepare = nullptr) {
    if (prepare) prepare(home.path() / "Library/Application Support/Sidewell");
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

// The notification server's records, one JSON object a line.
std::vector<json> notifications(const fs::path& file) {
  std::ifstream in(file);
  std::vector<json> out;
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line, nullptr, false));
  return out;
}

// Waits for a notification whose title starts with `title`.
std::optional<json> wait_for_notification(const fs::path& file, const std::string& title) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& n : notifications(file))
      if (n.is_object() && n.value("summary", "").starts_with(title)) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string last_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

// The window's type as the window manager would read it ("" when unset).
std::string window_type(const std::string& id) {
  const auto [ok, out] = run({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"});
  const auto at = out.find(" = ");
  return ok == 0 && at != std::string::npos ? out.substr(at + 3, out.find('\n') - at - 3) : "";
}

// Opens the tray icon's menu with the right button, as a user does, and
// takes its last entry, Quit, from the keyboard.
bool quit_from_tray_menu(int pid) {
  const std::vector<std::string> windows{"--pid", std::to_string(pid)};
  // The icon, embedded in the tray host.
  const auto icon = wait_for_shown(windows, [](const Shown& w) {
    return w.x >= 0 && w.y >= 0 && w.width > 0 && w.width <= kTrayIconMax && w.height <= kTrayIconMax;
  });
  if (!icon) return false;
  const auto [x, y] = std::pair(icon->x + icon->width / 2, icon->y + icon->height / 2);
  if (run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "3"}).first != 0) return false;
  // The menu holds the keyboard once it is shown; Up from none takes the last entry.
  const auto menu = wait_for_shown(
      windows, [](const Shown& w) { return window_type(w.id) == "_NET_WM_WINDOW_TYPE_POPUP_MENU"; });
  return menu && run({"xdotool", "key", "Up", "Return"}).first == 0;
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
  EXPECT_TRUE(last_line(first.log).ends_with("app: stopped")) << last_line(first.log);
}

// The whole application as a user meets it: started in the background in
// German, a new tablet on the network asks to pair, the window comes
// forward, the code from the notification pairs it, its stream shows on the
// devices page, and the tray menu's Quit ends the program.
TEST(ProgramTest, ADevicePairsWithTheCodeOfTheGermanNotificationAndTheTrayQuits) {
  SKIP_WITHOUT_PRIVATE_NETWORK();
  TempFolder dir("pairing");
  const fs::path shown = dir / "notifications.jsonl";
  Child server({"/usr/bin/python3", SIDEWELL_NOTIFICATION_SERVER, shown.string()});
  ASSERT_TRUE(server.wait_for_err("ready")) << server.err();
  Child trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                "--SetDockType", "false", "--expand", "false"});

  FirstInstance first({"--background"}, [](const fs::path& app) {
    // German, and the introduction done on an earlier day.
    fs::create_directories(app);
    std::ofstream(app / "desktop-app.ini") << "language=de\nintroduction_completed_version=1\n";
  });
  ASSERT_TRUE(first.up()) << first.child->err();
  // The page gets ready behind the hidden window (its line in whichever
  // log was the desktop's then).
  const std::string page_ready = " notification(s) held for it)";
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (count_lines(first.log, page_ready) + count_lines(first.desktop_log, page_ready) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << last_line(first.log);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const auto& w : shown_windows({"--name", "^KIVORA$"})) EXPECT_LE(w.width, kTrayIconMax) << "the window is shown";

  // Once the engine takes devices, a tablet the computer does not know asks
  // in: refused while the host opens a code, which the user reads from the
  // notification.
  ASSERT_TRUE(wait_for_line(first.log, " devices at the same time")) << last_line(first.log);
  const auto identity = transport::secure::keys::Identity::generate();
  // The program has no port option: its control port, reachable here only
  // inside this test's own network.
  const transport::net::SocketAddr host{transport::net::IpAddr::v4(127, 0, 0, 1), host_app::app::kControlPort};
  const host_core::testing::DeviceIntro asking{0x5eed, "Test Pad"};
  auto dialled = host_core::testing::dial_network(host);
  ASSERT_TRUE(dialled.ok()) << dialled.error();
  auto refused = host_core::testing::DeviceSession::start(std::move(dialled).value(), identity, asking,
                                                          host_core::testing::small_hello());
  ASSERT_FALSE(refused.ok()) << "an unknown device was let in";
  EXPECT_EQ(refused.error(),
            "not let in: status " + std::to_string(static_cast<int>(protocol::auth::AuthStatus::PairingRequired)));

  const std::string window = shown_window();
  ASSERT_NE(window, "") << "the window did not come forward";
  const auto notification = wait_for_notification(shown, "Kopplungscode: ");
  ASSERT_TRUE(notification) << last_line(first.log);
  EXPECT_EQ((*notification)["app"], "KIVORA");
  EXPECT_EQ((*notification)["body"], "Geben Sie ihn in KIVORA auf Test Pad ein.");
  // Typed as shown ("123 456").
  const std::string title = (*notification)["summary"];
  const auto code =
      transport::secure::pairing::PairingCode::parse(title.substr(std::string_view("Kopplungscode: ").size()));
  ASSERT_TRUE(code) << title;

  auto again = host_core::testing::dial_network(host);
  ASSERT_TRUE(again.ok()) << again.error();
  host_core::testing::DeviceIntro pairing = asking;
  pairing.method = protocol::auth::PairingMethod::Code;
  pairing.code = &*code;
  auto device = host_core::testing::DeviceSession::start(std::move(again).value(), identity, pairing,
                                                         host_core::testing::small_hello());
  ASSERT_TRUE(device.ok()) << device.error();
  ASSERT_TRUE(device->pump_until([&] { return device->video().frames().size() >= 10; }, std::chrono::seconds(30)))
      << "frames: " << device->video().frames().size() << ", lost: " << device->lost().value_or("no");

  // The device goes on taking its stream while the user looks and quits.
  std::jthread streaming([&](std::stop_token stop) {
    device->pump_until([&] { return stop.stop_requested(); }, std::chrono::seconds(120));
  });

  // The first stream of a new device is celebrated in a dialog over the
  // page (its scrim hides the card's badge). Escape closes it, once the
  // dialog listens: pressed until the picture shows the card.
  ASSERT_TRUE(wait_for_line(first.log, "ui: screen connected-dialog")) << last_line(first.log);
  const fs::path picture = dir / "window.png";
  bool card = false;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!card && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", window, "key", "--clearmodifiers", "Escape"}).first, 0);
    ASSERT_EQ(run({"import", "-window", window, picture.string()}).first, 0);
    card = pixels_of(picture, "#B6F2BE") > 2000;
  }
  EXPECT_TRUE(card);
  const fs::path pictures = SIDEWELL_SCREENSHOTS;
  fs::create_directories(pictures);
  fs::copy_file(picture, pictures / "paired-streaming-de.png", fs::copy_options::overwrite_existing);

  ASSERT_TRUE(quit_from_tray_menu(first.child->pid())) << trayer.err();
  EXPECT_EQ(first.child->wait(), 0) << first.child->err();
  EXPECT_EQ(count_lines(first.log, "app: quit requested"), 1);
  EXPECT_TRUE(last_line(first.log).ends_with("app: stopped")) << last_line(first.log);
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
