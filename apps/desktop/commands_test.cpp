#include "desktop/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>
#include <sys/stat.h>

#include "base/testing/failing_fsync.hpp"
#include "desktop/account.hpp"
#include "desktop/testing/app_harness.hpp"
#include "host_app/testing/files.hpp"

namespace desktop::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Harness;
using testing::lines_of;

// The commands of one application over the fake framework; pool answers
// are handed back through the frame's posted work, run here as the main
// loop would.
struct Desk {
  Harness h;
  std::unique_ptr<pool::Pool> pool;
  std::unique_ptr<Commands> commands;
  std::mutex mutex;
  std::vector<std::string> opened;             // guarded by mutex
  std::set<std::thread::id> openers;           // guarded by mutex
  std::optional<std::shared_future<void>> open_gate;  // the first open waits for it
  std::vector<std::pair<std::string, std::string>> notified;
  std::vector<std::pair<fs::path, std::string>> runs;
  std::optional<RunReport> report;  // none: the platform's own run step
  std::optional<std::string> open_error;
  std::atomic<bool> executable_throws{false};
  std::chrono::steady_clock::time_point now{};  // the forward limit's clock

  explicit Desk(bool engine = true, std::shared_ptr<account::DesktopAccount> account = nullptr) {
    if (!engine) h.start_error = "KIVORA is already running";
    h.account = std::move(account);
    h.started();
    pool = std::make_unique<pool::Pool>(2, [this](std::function<void()> work) { h.frame.post(std::move(work)); });
    Hooks hooks;
    hooks.notify = [this](std::string title, std::string body) { notified.emplace_back(title, body); };
    hooks.open = [this](std::string_view target) -> base::Result<void, std::string> {
      std::unique_lock lock(mutex);
      opened.emplace_back(target);
      openers.insert(std::this_thread::get_id());
      if (open_gate && opened.size() == 1) {
        auto gate = *open_gate;
        lock.unlock();
        gate.wait();
        lock.lock();
      }
      if (open_error) return base::Err{*open_error};
      return base::ok;
    };
    hooks.executable = [this]() -> base::Result<fs::path, std::string> {
      if (executable_throws) throw std::runtime_error("boom");
      return h.program;
    };
    hooks.os_info = [] { return app_info::macos_info("14.5\n"); };
    hooks.now = [this] { return now; };
    hooks.run = [this](const fs::path& helper, const std::string& line) {
      runs.emplace_back(helper, line);
      return report ? *report : run_elevated(helper, line);
    };
    commands = std::make_unique<Commands>(*h.app, *pool, std::move(hooks));
  }
  ~Desk() {
    commands.reset();
    pool.reset();
  }

  // The answer's JSON text, or "rejected: …".
  std::string call(const std::string& cmd, json args = json::object()) {
    std::optional<bridge::Answer> got;
    commands->dispatch({cmd, std::move(args)}, bridge::Reply([&](bridge::Answer a) { got = std::move(a); }));
    while (!got) {
      if (!h.frame.wait_for_posted()) return "no answer";
      h.frame.run_posted();
    }
    return got->ok() ? **got : "rejected: " + got->error();
  }
  std::vector<std::string> engine_calls() { return h.engine->calls_copy(); }
  std::vector<std::string> log() {
    std::lock_guard lock(h.engine->mutex);
    return h.engine->log;
  }
  bool waits_for_opened(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (opened.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// A command that throws, on the main thread or on the pool, answers a
// rejection and writes one line; the process and the next call go on.
TEST(CommandsTest, AnExceptionRejectsTheCallWithOneLine) {
  Desk d;
  d.executable_throws = true;
  EXPECT_EQ(d.call("read_document", {{"name", "licence"}}), "rejected: read_document: internal error");
  EXPECT_EQ(d.call("repair"), "rejected: repair: internal error");
  d.executable_throws = false;
  EXPECT_EQ(d.call("connect", {{"id", "x"}}), "true");
  const auto log = d.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "ui: read_document: internal error (boom)"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "ui: repair: internal error (boom)"), 1);
}

TEST(CommandsTest, DispatchTable) {
  struct Case {
    const char* cmd;
    json args;
    const char* answer;
    std::vector<std::string> engine;  // the calls the engine saw
  };
  const std::string key = "forget:" + std::string(64, 'a');
  const Case cases[] = {
      {"connect", {{"id", "connect:net:0011223344556677"}}, "true", {"connect connect:net:0011223344556677"}},
      {"Connect", {{"id", "x"}}, "rejected: command \"Connect\" not found", {}},
      {"connects", {{"id", "x"}}, "rejected: command \"connects\" not found", {}},
      {"connect", json::object(), "rejected: connect: missing argument \"id\"", {}},
      {"connect", {{"id", 7}}, "rejected: connect: argument \"id\" must be a string", {}},
      {"connect", {{"id", "x"}, {"extra", [] { return json::array(); }()}}, "true", {"connect x"}},
      {"allow_input", {{"allowed", "true"}}, "rejected: allow_input: argument \"allowed\" must be true or false", {}},
      {"allow_input", {{"allowed", true}}, "null", {"allow_input true"}},
      {"choose_orientation", {{"id", std::string(64, 'b')}, {"orientation", "portrait"}},
       "rejected: choose_orientation: missing argument \"remember\"", {}},
      {"choose_orientation", {{"id", "k"}, {"orientation", "portrait"}, {"remember", true}}, "true",
       {"choose_orientation k portrait remember"}},
      {"set_nickname", {{"id", key}, {"nickname", ""}}, "true", {"set_nickname " + key + " "}},
      {"set_favorite", {{"id", key}, {"favorite", false}}, "true", {"set_favorite " + key + " false"}},
      {"set_follow_rotation", {{"id", key}, {"follow", true}}, "true", {"set_follow_rotation " + key + " true"}},
      {"set_device_orientation", {{"id", key}, {"setting", "ask"}}, "true", {"set_device_orientation " + key + " ask"}},
      {"turn_device", {{"id", key}, {"orientation", "landscape"}}, "true", {"turn_device " + key + " landscape"}},
      {"set_device_video", {{"id", key}, {"value", "hevc"}}, "true", {"set_device_video " + key + " hevc"}},
      {"set_device_frame_rate", {{"id", key}, {"value", "30"}}, "true", {"set_device_frame_rate " + key + " 30"}},
      {"disconnect_device", {{"id", key}}, "true", {"disconnect_device " + key}},
      {"forget", {{"id", key}}, "true", {"forget " + key}},
      {"disconnect", json::object(), "null", {"disconnect"}},
      {"refresh", json::object(), "null", {"refresh"}},
      {"pair_new_device", json::object(), "null", {"pair_new_device"}},
      {"cancel_pairing", json::object(), "null", {"cancel_pairing"}},
      {"update_install", {{"from", "later"}}, "rejected: unknown request \"later\"", {}},
      {"update_install", json::object(), "rejected: update_install: missing argument \"from\"", {}},
      {"update_check_now", json::object(), "\"off\"", {}},
      {"account_send_link", {{"email", std::string(600, 'a')}, {"title", "t"}, {"done", "d"}, {"refused", "r"}},
       "\"notConfigured\"", {}},
      {"account_send_link", {{"email", "a@kivora.example"}}, "rejected: account_send_link: missing argument \"title\"", {}},
      {"account_sign_in_password", {{"email", "a@kivora.example"}, {"password", std::string(5000, 'p')}},
       "\"notConfigured\"", {}},
      {"account_password_reset", {{"email", "a@kivora.example"}}, "\"notConfigured\"", {}},
      {"account_start_link", json::object(), "\"notConfigured\"", {}},
      {"account_confirm_link", json::object(), "\"notConfigured\"", {}},
      {"account_approve_code", {{"code", std::string(201, 'c')}}, "\"notConfigured\"", {}},
      {"account_approve_code", json::object(), "rejected: account_approve_code: missing argument \"code\"", {}},
      {"account_sign_out_others", json::object(), "\"notConfigured\"", {}},
      {"account_state", json::object(), "null", {}},
      {"account_cancel_link", json::object(), "null", {}},
      {"account_sign_out", json::object(), "null", {}},
      {"account_test_approve", json::object(), "false", {}},
      {"update_state", json::object(), R"("{\"state\":\"off\",\"reason\":\"noKey\"}")", {}},
  };
  for (const auto& c : cases) {
    Desk d;
    const auto before = d.engine_calls();
    EXPECT_EQ(d.call(c.cmd, c.args), c.answer) << c.cmd << " " << c.args.dump();
    auto after = d.engine_calls();
    after.erase(after.begin(), after.begin() + static_cast<long>(before.size()));
    std::erase_if(after, [](const std::string& s) { return s.starts_with("log "); });
    EXPECT_EQ(after, c.engine) << c.cmd << " " << c.args.dump();
  }
  EXPECT_EQ(Commands::names().size(), 50u);
}

TEST(CommandsTest, AccountLimitsApplyOnlyWithAService) {
  auto fake = std::make_shared<::account::fake::FakeLinkFunction>(std::chrono::minutes(10));
  auto account = std::make_shared<account::DesktopAccount>(std::nullopt, fake);
  auto config = host_app::app::HostAppConfig::create(
      host_core::server::DiscoveryConfig{},
      host_app::testing::memory_security(host_core::pairing::HostLabel{"Studio Mac", 1},
                                         [] { return std::chrono::steady_clock::now(); }));
  account->engine_adjustment(std::make_shared<::account::state::MemoryStorage>(), nullptr, nullptr)(config);
  ASSERT_NE(account->service(), nullptr);

  Desk d(true, account);
  EXPECT_EQ(d.call("account_send_link", {{"email", std::string(600, 'a')}, {"title", "t"}, {"done", "d"}, {"refused", "r"}}),
            "\"invalidEmail\"");
  EXPECT_EQ(d.call("account_sign_in_password", {{"email", "a@kivora.example"}, {"password", std::string(4097, 'p')}}),
            "\"wrongPassword\"");
  EXPECT_EQ(d.call("account_approve_code", {{"code", std::string(201, 'c')}}), "\"wrongCode\"");
  EXPECT_EQ(json::parse(json::parse(d.call("account_state")).get<std::string>())["backend"], "fake");
  EXPECT_EQ(d.call("account_test_approve"), "false") << "no link is pending";
}

TEST(CommandsTest, WithoutAnEngine) {
  Desk d(false);
  const std::string key = "forget:" + std::string(64, 'a');
  struct Case {
    const char* cmd;
    json args;
    const char* answer;
  };
  const Case cases[] = {
      {"connect", {{"id", "connect:net:0011223344556677"}}, "false"},
      {"disconnect_device", {{"id", key}}, "false"},
      {"forget", {{"id", key}}, "false"},
      {"choose_orientation", {{"id", "k"}, {"orientation", "portrait"}, {"remember", false}}, "false"},
      {"set_nickname", {{"id", key}, {"nickname", "Desk"}}, "false"},
      {"refresh", json::object(), "null"},
      {"disconnect", json::object(), "null"},
      {"allow_input", {{"allowed", false}}, "null"},
      {"bind_usb_device", {{"id", "connect:usb:X"}}, "\"missing\""},
  };
  const auto log_before = lines_of(d.h.log_file());
  for (const auto& c : cases) EXPECT_EQ(d.call(c.cmd, c.args), c.answer) << c.cmd;
  EXPECT_TRUE(d.engine_calls().empty());
  auto lines = lines_of(d.h.log_file());
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(log_before.size()));
  EXPECT_EQ(lines, std::vector<std::string>{"ui: bind-usb: \"connect:usb:X\" is no USB device listed now"});
  // The state the start failure published.
  const json state = json::parse(json::parse(d.call("get_state")).get<std::string>());
  EXPECT_EQ(state["engine"]["state"], "failed");
}

TEST(CommandsTest, TheHandShake) {
  Desk d;
  EXPECT_EQ(d.call("get_state"), "null");
  d.h.app->publish_state(R"({"hostName":"Mac"})");
  EXPECT_EQ(d.call("get_state"), R"("{\"hostName\":\"Mac\"}")");
  d.h.app->on_engine_event(engine::NotificationEvent{host_app::view::NotificationView{}});
  // A pairing code asks for the window, which ready brings forward once the
  // gate is open: a notification that comes meanwhile is sent after the
  // ready answer, not before the held one.
  host_app::view::AppState wants_window;
  wants_window.pairing = host_app::view::PairingCodeView{"123 456", "Pad"};
  d.h.app->on_engine_event(engine::StateEvent{std::make_unique<host_app::view::AppState>(wants_window)});
  const auto notifications = [&] {
    const auto events = d.h.frame.events();
    return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.name == "sw-notification"; });
  };
  d.h.frame.on_show = [&] { d.h.app->on_engine_event(engine::NotificationEvent{host_app::view::NotificationView{}}); };
  std::optional<bridge::Answer> answer;
  std::optional<std::ptrdiff_t> sent_before_the_answer;
  d.commands->dispatch({"ready", json::object()}, bridge::Reply([&](bridge::Answer a) {
                         sent_before_the_answer = notifications();
                         answer = std::move(a);
                       }));
  d.h.frame.on_show = nullptr;
  ASSERT_TRUE(answer && answer->ok());
  const json held = json::parse(**answer);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].is_string());
  EXPECT_EQ(sent_before_the_answer, 0);
  EXPECT_EQ(notifications(), 1);
  EXPECT_EQ(d.call("ready"), "[]");
  const auto log = d.log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.starts_with("ui: page ready ") && l.ends_with(" ms after start (1 notification(s) held for it)");
  }));
  EXPECT_EQ(d.call("log_line", {{"line", "a\nb"}}), "null");
  EXPECT_EQ(d.log().back(), "ui: a b");
  EXPECT_EQ(d.call("show_window"), "null");
  EXPECT_TRUE(d.h.frame.visible_);
}

// The page asks for the window with each new code; a device that asks again
// and again brings it forward once in ten seconds, each other device and
// every orientation question on their own.
TEST(CommandsTest, PairingCodesBringTheWindowForwardOncePerDeviceInTenSeconds) {
  Desk d;
  using std::chrono::milliseconds;
  const auto forwards = [&] {
    const auto calls = d.h.frame.calls();
    return std::count(calls.begin(), calls.end(), "focus");
  };
  const auto code = [&](const char* digits, json device, milliseconds at) {
    d.now = std::chrono::steady_clock::time_point{} + at;
    d.h.app->publish_state(json{{"hostName", "Mac"}, {"pairing", {{"code", digits}, {"forDevice", device}}}}.dump());
    EXPECT_EQ(d.call("show_window"), "null");
    return forwards();
  };
  const auto base = milliseconds(1'000'000);
  EXPECT_EQ(code("111 111", "Test Pad", base), 1);
  EXPECT_EQ(code("222 222", "Test Pad", base + milliseconds(2'500)), 1);
  EXPECT_EQ(code("333 333", "Test Pad", base + milliseconds(5'000)), 1);
  EXPECT_EQ(code("444 444", "Other Pad", base + milliseconds(5'000)), 2);
  EXPECT_EQ(code("555 555", nullptr, base + milliseconds(5'000)), 3);
  EXPECT_EQ(code("666 666", "Test Pad", base + milliseconds(9'999)), 3);
  EXPECT_EQ(code("777 777", "Test Pad", base + milliseconds(10'000)), 4);
  d.h.app->publish_state(
      json{{"hostName", "Mac"}, {"orientationPrompt", {{"id", std::string(64, 'a')}, {"device", "Tab"}}}}.dump());
  EXPECT_EQ(d.call("show_window"), "null");
  EXPECT_EQ(d.call("show_window"), "null");
  EXPECT_EQ(forwards(), 6);
}

TEST(CommandsTest, TrayWordsFromThePage) {
  Desk d;
  const json words = {{"tooltip", "KIVORA: Tab"}, {"open", "Öffnen"}, {"disconnect", "Trennen"},
                      {"disconnectEnabled", true}, {"turnId", "forget:" + std::string(64, 'a')},
                      {"turnTo", "landscape"}, {"quit", "Beenden"}, {"update", nullptr}};
  EXPECT_EQ(d.call("update_tray", words), "null");
  auto shown = d.h.app->shell()->tray_words();
  EXPECT_EQ(shown.tooltip, "KIVORA: Tab");
  EXPECT_EQ(shown.turn, "Turn to portrait") << "an absent turn word keeps the current one";
  ASSERT_TRUE(shown.turn_target);
  EXPECT_EQ(shown.turn_target->to, "landscape");
  EXPECT_EQ(shown.update, std::nullopt);
  json half = words;
  half.erase("turnTo");
  half["turn"] = nullptr;
  EXPECT_EQ(d.call("update_tray", half), "null");
  EXPECT_EQ(d.h.app->shell()->tray_words().turn_target, std::nullopt) << "one of the pair alone is no target";
  half["turn"] = 5;
  EXPECT_EQ(d.call("update_tray", half), "rejected: update_tray: argument \"turn\" must be a string or null");
}

TEST(CommandsTest, LinksFoldersAndSettingsAreOpenedInTheBackground) {
  Desk d;
  EXPECT_EQ(d.call("open_url", {{"url", "https://kivora.example/help"}}), "true");
  EXPECT_EQ(d.call("open_url", {{"url", "http://kivora.example/"}}), "false");
  EXPECT_EQ(d.call("open_log_folder"), "null");
  d.open_error = "open exited with exit status: 3";
  EXPECT_EQ(d.call("open_display_settings"), "null");
  ASSERT_TRUE(d.waits_for_opened(3));
  {
    std::lock_guard lock(d.mutex);
    std::sort(d.opened.begin(), d.opened.end());
    EXPECT_EQ(d.opened, (std::vector<std::string>{(d.h.home.path() / "Library/Logs/Sidewell").string(),
                                                  "https://kivora.example/help", std::string(kDisplaySettings)}));
  }
  EXPECT_TRUE(fs::is_directory(d.h.home.path() / "Library/Logs/Sidewell"));
  ASSERT_TRUE(d.h.engine->wait([&] {
    return std::count(d.h.engine->log.begin(), d.h.engine->log.end(),
                      "ui: cannot open the display settings: open exited with exit status: 3") == 1;
  }));
  const auto log = d.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "ui: open_url refused an address that is not an https:// link"),
            log.end());
}

// An opener that hangs holds up the opens behind it on its one thread, at
// most eight of them; more are refused with a line, and none is lost.
TEST(CommandsTest, OpensWaitOnOneThreadAndCannotPileUp) {
  Desk d;
  std::promise<void> release;
  d.open_gate = release.get_future().share();
  EXPECT_EQ(d.call("open_url", {{"url", "https://kivora.example/0"}}), "true");
  ASSERT_TRUE(d.waits_for_opened(1));
  for (int i = 1; i <= 11; ++i)
    EXPECT_EQ(d.call("open_url", {{"url", "https://kivora.example/" + std::to_string(i)}}), "true");
  const auto log = d.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "ui: cannot open a link: 8 others wait to be opened"), 3);
  release.set_value();
  ASSERT_TRUE(d.waits_for_opened(9));
  EXPECT_EQ(d.call("open_display_settings"), "null");
  ASSERT_TRUE(d.waits_for_opened(10));
  std::lock_guard lock(d.mutex);
  std::vector<std::string> expected;
  for (int i = 0; i <= 8; ++i) expected.push_back("https://kivora.example/" + std::to_string(i));
  expected.emplace_back(kDisplaySettings);
  EXPECT_EQ(d.opened, expected);
  EXPECT_LE(d.openers.size(), 2u) << "one thread at a time, the last perhaps a new one";
}

TEST(CommandsTest, ClipboardAndNotifications) {
  Desk d;
  const std::string most(kMaxClipboardBytes, 'x');
  EXPECT_EQ(d.call("copy_text", {{"text", most}}), "true");
  EXPECT_EQ(d.h.frame.clipboard, most);
  EXPECT_EQ(d.call("copy_text", {{"text", most + "y"}}), "false");
  EXPECT_EQ(d.h.frame.clipboard, most) << "the clipboard is not touched";
  EXPECT_EQ(d.log().back(), "ui: cannot copy to the clipboard: the text is longer than 1048576 bytes");
  EXPECT_EQ(d.call("notify", {{"title", "Tab"}, {"body", "<b>Tab</b> & Co"}}), "null");
  EXPECT_EQ(d.notified, (std::vector<std::pair<std::string, std::string>>{{"Tab", "<b>Tab</b> & Co"}}));
}

TEST(CommandsTest, Documents) {
  Desk d;
  const fs::path resources = d.h.program.parent_path().parent_path() / "Resources";
  fs::create_directories(resources);
  std::ofstream(resources / "LICENSE.txt", std::ios::binary) << "\xEF\xBB\xBFL\r\n";
  EXPECT_EQ(d.call("read_document", {{"name", "licence"}}), R"("L\n")");
  EXPECT_EQ(d.call("read_document", {{"name", "readme"}}), "rejected: no document named \"readme\"");
  EXPECT_TRUE(d.call("read_document", {{"name", "notices"}}).starts_with("rejected: cannot read THIRD-PARTY-NOTICES.txt: "));
}

TEST(CommandsTest, WindowSettingsAndFacts) {
  Desk d;
  EXPECT_EQ(d.call("ui_settings"),
            R"({"language":"system","introductionCompletedVersion":0,"updateAutomatically":true,"shareUsageData":true})");
  const fs::path file = d.h.home.path() / "Library/Application Support/Sidewell/desktop-app.ini";
  EXPECT_EQ(d.call("save_ui_settings", {{"settings", {{"language", "xx"}, {"introductionCompletedVersion", 1}}}}),
            "false");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(d.call("save_ui_settings", {{"settings", {{"language", "de"}, {"introductionCompletedVersion", 1.5}}}}),
            "rejected: save_ui_settings: settings: \"introductionCompletedVersion\" must be a whole number from 0 to "
            "4294967295");
  ASSERT_TRUE(d.h.app->usage()->enabled());
  {
    // The file says off, so usage and crash reports go off, even though its
    // folder could not be flushed after the rename.
    const base::testing::FailingFsync failing(base::testing::FailingFsync::Which::Folders);
    EXPECT_EQ(d.call("save_ui_settings", {{"settings", {{"language", "zh-Hant"}, {"introductionCompletedVersion", 2},
                                                        {"shareUsageData", false}}}}),
              "true");
  }
  EXPECT_EQ(ui_settings::UiSettings::load(file), (ui_settings::UiSettings{"zh-Hant", 2, true, false}));
  EXPECT_FALSE(d.h.app->usage()->enabled());
  EXPECT_EQ(d.h.crash->enabled, std::vector<bool>{false});
  const auto logged = d.log();
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "ui: " + file.string() +
                          " is written, but its folder could not be flushed to the disk (Input/output error)"),
            logged.end())
      << ::testing::PrintToString(logged);

  // A folder that cannot be written: false, logged, nothing switched.
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_EQ(d.call("save_ui_settings", {{"settings", {"de", 3, true, true}}}), "false");
  EXPECT_TRUE(d.log().back().starts_with("ui: cannot save desktop-app.ini: ")) << d.log().back();
  EXPECT_EQ(d.h.crash->enabled, std::vector<bool>{false});
  EXPECT_EQ(json::parse(d.call("ui_settings"))["language"], "zh-Hant");

  const json info = json::parse(d.call("app_info"));
  EXPECT_EQ(info["os"], "macOS 14.5");
  EXPECT_EQ(info["osName"], "macos");
  EXPECT_EQ(info["logDir"], (d.h.home.path() / "Library/Logs/Sidewell").string());
}

TEST(CommandsTest, StartAtSignIn) {
  Desk d;
  const fs::path agent = d.h.home.path() / "Library/LaunchAgents/com.farrowgate.kivora.plist";
  EXPECT_EQ(d.call("start_at_sign_in"), "false");
  EXPECT_EQ(d.call("set_start_at_sign_in", {{"enabled", true}}), "true");
  EXPECT_TRUE(fs::exists(agent));
  EXPECT_EQ(d.call("start_at_sign_in"), "true");
  EXPECT_EQ(d.log().back(), "ui: start at sign-in on");
  EXPECT_EQ(d.call("set_start_at_sign_in", {{"enabled", false}}), "true");
  EXPECT_EQ(d.log().back(), "ui: start at sign-in off");
  fs::create_directories(agent / "x");  // a folder in the file's place cannot be removed
  EXPECT_EQ(d.call("set_start_at_sign_in", {{"enabled", false}}), "false");
  EXPECT_TRUE(d.log().back().starts_with("ui: cannot change the start at sign-in: ")) << d.log().back();
}

TEST(CommandsTest, CableAndRepair) {
  Desk d;
  const fs::path helper = d.h.program.parent_path() / std::string(kHelperName);
  auto new_lines = [&, seen = std::size_t{0}]() mutable {
    auto log = d.log();
    std::vector<std::string> out(log.begin() + static_cast<long>(seen), log.end());
    seen = log.size();
    std::erase_if(out, [](const std::string& l) { return !l.starts_with("ui: "); });
    return out;
  };
  (void)new_lines();
  EXPECT_EQ(d.call("repair"), "\"missing\"");
  EXPECT_EQ(new_lines(), std::vector<std::string>{"ui: repair: sidewell-setup.exe is not next to the app"});

  fs::create_directories(helper.parent_path());
  std::ofstream(helper) << "";
  EXPECT_EQ(d.call("repair"), "\"failed\"");
  EXPECT_EQ(new_lines(), (std::vector<std::string>{"ui: repair: starting the setup helper (elevated)",
                                                   "ui: repair: the helper did not start (there is no setup helper on macOS)"}));
  ASSERT_EQ(d.runs.size(), 1u);
  EXPECT_EQ(d.runs[0].second, "install --app-dir \"" + helper.parent_path().string() + "\"");

  const auto before = d.engine_calls().size();
  EXPECT_EQ(d.call("bind_usb_device", {{"id", "connect:usb:SER"}}), "\"failed\"");
  EXPECT_EQ(new_lines(), (std::vector<std::string>{
                             "ui: bind-usb: starting the setup helper (elevated) for Tab (USB\\VID_18D1)",
                             "ui: bind-usb: the helper did not start (there is no setup helper on macOS)"}));
  auto calls = d.engine_calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
  std::erase_if(calls, [](const std::string& s) { return s.starts_with("log "); });
  EXPECT_EQ(calls, (std::vector<std::string>{"cable_target connect:usb:SER", "refresh"}));
  EXPECT_EQ(d.runs.back().second,
            "bind-usb --instance \"USB\\VID_18D1\" --app-dir \"" + helper.parent_path().string() + "\"");

  struct Case {
    RunReport report;
    const char* answer;
    const char* line;
  };
  const Case cases[] = {
      {Exited{0}, "\"done\"", "ui: unbind-usb: the helper exited with code 0"},
      {Exited{3}, "\"restartNeeded\"", "ui: unbind-usb: the helper exited with code 3"},
      {Exited{1}, "\"failed\"", "ui: unbind-usb: the helper exited with code 1"},
      {Declined{}, "\"failed\"", "ui: unbind-usb: the permission prompt was declined"},
  };
  for (const auto& c : cases) {
    d.report = c.report;
    EXPECT_EQ(d.call("unbind_usb_device", {{"id", "connect:usb:SER"}}), c.answer);
    EXPECT_EQ(new_lines().back(), c.line);
  }
}

}  // namespace
}  // namespace desktop::commands
