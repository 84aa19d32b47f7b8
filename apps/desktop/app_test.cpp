#include "desktop/app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "desktop/startup_message.hpp"
#include "desktop/testing/app_harness.hpp"
#include "desktop/testing/fake_frame.hpp"
#include "desktop/testing/recording_engine.hpp"
#include "desktop/testing/temp_folder.hpp"
#include "host_app/testing/files.hpp"

namespace desktop::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using host_app::view::AppState;
using testing::FakeFrame;
using testing::Harness;
using testing::lines_of;
using testing::RecordingEngine;
using testing::TempFolder;
using Event = FakeFrame::Event;


TEST(AppTest, AFirstStartWithQuitCreatesNothing) {
  Harness h;
  args::Launch launch;
  launch.quit = true;
  launch.background = true;
  h.make(launch).run_setup();
  EXPECT_EQ(h.frame.exits(), std::vector<int>{0});
  EXPECT_EQ(h.frame.calls(), std::vector<std::string>{});
  EXPECT_EQ(h.app->shell(), nullptr);
  EXPECT_EQ(h.starts.load(), 0);
  EXPECT_FALSE(fs::exists(h.home.path() / "Library"));
}

TEST(AppTest, SetupBuildsTrayWindowAndEngineInOrder) {
  struct Case {
    const char* name;
    bool background;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"shown", false, {"new_tray", "policy regular", "create_window visible"}},
      {"--background", true, {"new_tray", "policy accessory", "create_window hidden"}},
  };
  for (const auto& c : cases) {
    Harness h;
    args::Launch launch;
    launch.background = c.background;
    launch.ignored = {"-psn_0_42", "say \"hi\""};
    h.started(launch);
    EXPECT_EQ(h.frame.calls(), c.calls) << c.name;
    EXPECT_EQ(h.frame.exits(), std::vector<int>{}) << c.name;
    EXPECT_TRUE(h.frame.tray.icon) << c.name;
    EXPECT_EQ(h.frame.tray.tooltip, "KIVORA") << c.name;
    EXPECT_EQ(h.crash->started, std::vector<bool>{true}) << c.name;
    EXPECT_EQ(h.app->shell()->engine().state(), engine::SlotState::Running) << c.name;
    // Before the engine, lines go to the fallback log; then to the engine's.
    EXPECT_EQ(lines_of(h.log_file()),
              (std::vector<std::string>{R"(app: ignored arguments ["-psn_0_42", "say \"hi\""])", "update: off (NoKey)",
                                        "usage: not configured in this build: nothing is sent"}))
        << c.name;
    ASSERT_EQ(h.engine->log.size(), 1u) << c.name;
    EXPECT_TRUE(h.engine->log[0].starts_with("app: engine up in ")) << h.engine->log[0];
    EXPECT_TRUE(h.engine->log[0].ends_with(" ms after start)")) << h.engine->log[0];
  }
}

TEST(AppTest, SetupFailuresAreReportedAndEndTheLoopWithOne) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
    std::string message;
    bool in_log;  // else the line goes to standard error
  };
  const Case cases[] = {
      {"no HOME", [](Harness& h) { h.home_set = false; }, std::string(kNoFolders), false},
      {"no tray", [](Harness& h) { h.frame.refuse_tray = "no tray here"; }, "cannot add the tray icon: no tray here",
       true},
      {"no window", [](Harness& h) { h.frame.refuse_window = "no display"; }, "cannot create the window: no display",
       true},
  };
  for (const auto& c : cases) {
    Harness h;
    c.arrange(h);
    h.make().run_setup();
    EXPECT_EQ(h.frame.exits(), std::vector<int>{1}) << c.name;
    EXPECT_EQ(h.starts.load(), 0) << c.name;
    const std::string line = "app: cannot start: " + c.message;
    const std::string told = "KIVORA: " + std::string(startup_message::kFixedText) + "\n\n" + c.message + "\n";
    if (c.in_log) {
      EXPECT_EQ(lines_of(h.log_file()).back(), line) << c.name;
      EXPECT_EQ(h.err(), told) << c.name;
    } else {
      EXPECT_EQ(h.err(), line + "\n" + told) << c.name;
    }
  }
}

TEST(AppTest, AnEngineThatDoesNotStartIsShownAsFailed) {
  Harness h;
  h.start_error = "KIVORA is already running";
  h.started();
  EXPECT_EQ(h.app->shell()->engine().state(), engine::SlotState::Closed);
  EXPECT_EQ(lines_of(h.log_file()).back(), "app: the engine did not start: KIVORA is already running");
  const std::string failed = host_app::view::json_text(AppState::start_failure("", "KIVORA is already running"));
  EXPECT_EQ(h.frame.events(), (std::vector<Event>{{"sw-state", failed}}));
  EXPECT_EQ(h.app->shell()->state(), failed);
  // Quitting does not wait for an engine.
  h.app->quit();
  ASSERT_TRUE(h.frame.wait_for_exit());
  EXPECT_EQ(h.frame.exits(), std::vector<int>{0});
}

TEST(AppTest, StatesGoToTheObserversThePageGateAndThePage) {
  Harness h;
  h.started();
  AppState state = AppState::start_failure("Studio Mac", "x");
  state.pairing = host_app::view::PairingCodeView{"123 456", std::nullopt};
  const std::string text = host_app::view::json_text(state);
  h.sink(engine::StateEvent{std::make_unique<AppState>(state)});
  EXPECT_EQ(h.frame.events(), (std::vector<Event>{{"sw-state", text}}));
  EXPECT_EQ(h.app->shell()->state(), text);
  ASSERT_EQ(h.crash->observed.size(), 1u);
  EXPECT_EQ(h.crash->observed[0], host_app::view::json_value(state));
  EXPECT_EQ(h.crash->observed[0], json::parse(text));

  // The latest state before the page's ready decides: the question asks for the window.
  state.pairing.reset();
  state.orientation_prompt = host_app::view::OrientationPromptView{std::string(64, 'a'), "Tab", "Turn?"};
  h.sink(engine::StateEvent{std::make_unique<AppState>(state)});
  EXPECT_EQ(h.frame.events().size(), 2u);
  EXPECT_TRUE(h.app->shell()->page_ready().show_window);
}

TEST(AppTest, AWithdrawnCodeBeforeThePageIsReadyAsksForNothing) {
  Harness h;
  h.started();
  AppState state = AppState::start_failure("Studio Mac", "x");
  state.pairing = host_app::view::PairingCodeView{"123 456", std::nullopt};
  h.sink(engine::StateEvent{std::make_unique<AppState>(state)});
  state.pairing.reset();
  h.sink(engine::StateEvent{std::make_unique<AppState>(state)});
  EXPECT_FALSE(h.app->shell()->page_ready().show_window);
}

TEST(AppTest, NotificationsWaitForThePage) {
  Harness h;
  h.started();
  host_app::view::NotificationView n;
  n.kind = "paired";
  n.title = "Paired";
  n.device = "Tom's \"Tab\"";
  h.sink(engine::NotificationEvent{n});
  EXPECT_EQ(h.frame.events(), std::vector<Event>{});
  const auto opened = h.app->shell()->page_ready();
  EXPECT_EQ(opened.held, std::vector<std::string>{host_app::view::json_text(n)});
  h.sink(engine::NotificationEvent{n});
  EXPECT_EQ(h.frame.events(), (std::vector<Event>{{"sw-notification", host_app::view::json_text(n)}}));
}

TEST(AppTest, QuitRunsOnceFromAnyPath) {
  Harness h;
  h.started();
  h.app->quit();
  h.app->on_tray_action(tray::TrayAction::Quit);
  h.app->on_menu_event("sw-app-quit");
  EXPECT_FALSE(h.app->on_exit_requested(std::nullopt));
  h.app->second_start({"sidewell", "--quit"});
  ASSERT_TRUE(h.engine->wait([&] { return h.engine->quit; }));
  ASSERT_TRUE(h.frame.wait_for_exit());
  EXPECT_EQ(h.frame.exits(), std::vector<int>{0});
  const auto calls = h.engine->calls_copy();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "log app: quit requested"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "quit"), 1);
  EXPECT_EQ(h.frame.calls().back(), "policy accessory");
  EXPECT_FALSE(h.frame.window_visible());
}

TEST(AppTest, QuitWaitsForAStartingEngineAndQuitsIt) {
  Harness h;
  h.hold_start = true;
  h.make().run_setup();
  h.app->quit();
  h.release.set_value();
  h.hold_start = false;
  ASSERT_TRUE(h.frame.wait_for_exit());
  EXPECT_TRUE(h.engine->quit);
  EXPECT_EQ(h.frame.exits(), std::vector<int>{0});
  EXPECT_TRUE(h.app->wait_engine_start(20s));
}

TEST(AppTest, AnEngineThatComesUpAfterTheQuitsWaitIsQuitAtOnce) {
  Harness h;
  h.hold_start = true;
  Wiring w = h.wiring();
  w.quit_wait = 10ms;
  h.app = App::create(h.frame, Startup{{}, std::nullopt, std::chrono::steady_clock::now()}, w);
  h.app->run_setup();
  h.app->quit();
  ASSERT_TRUE(h.frame.wait_for_exit());
  EXPECT_EQ(h.frame.exits(), std::vector<int>{0});
  h.release.set_value();
  h.hold_start = false;
  ASSERT_TRUE(h.app->wait_engine_start(20s));
  EXPECT_EQ(h.engine->calls_copy(), std::vector<std::string>{"quit"});
  // No "engine up" line: the engine never ran.
  for (const auto& line : lines_of(h.log_file())) EXPECT_FALSE(line.starts_with("app: engine up")) << line;
}

TEST(AppTest, TrayActions) {
  Harness h;
  h.started();
  h.app->on_tray_action(tray::TrayAction::Disconnect);
  h.app->on_tray_action(tray::TrayAction::Turn);  // no turn target: nothing
  auto words = h.app->shell()->tray_words();
  words.turn_target = tray_words::TurnTarget{"forget:" + std::string(64, 'c'), "landscape"};
  h.app->shell()->update_tray(words);
  h.app->on_tray_action(tray::TrayAction::Turn);
  EXPECT_EQ(h.engine->calls_copy(),
            (std::vector<std::string>{"log " + h.engine->log.at(0), "disconnect",
                                      "turn_device forget:" + std::string(64, 'c') + " landscape"}));

  h.app->on_tray_action(tray::TrayAction::Open);
  EXPECT_EQ(h.frame.events(), (std::vector<Event>{{"sw-shown", std::nullopt}}));
  // The updater is asked on a thread of its own; no update shows the window.
  h.app->on_tray_action(tray::TrayAction::Update);
  ASSERT_TRUE(h.frame.wait_for_posted());
  EXPECT_EQ(h.frame.run_posted(), 1u);
  EXPECT_EQ(h.frame.events(), (std::vector<Event>{{"sw-shown", std::nullopt}, {"sw-shown", std::nullopt}}));
  const auto calls = h.frame.calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
            (std::vector<std::string>{"policy regular", "unminimize", "show", "focus"}));
}

// Clicks on Update while the updater is asked add no thread: the one
// asking answers for them; once it is over, the next click asks again.
TEST(AppTest, TrayUpdateAsksOneAtATime) {
  Harness h;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> asked{0};
  h.tray_update = [&, released] {
    if (++asked == 1) released.wait();
    return false;
  };
  h.started();
  for (int i = 0; i < 5; ++i) h.app->on_tray_action(tray::TrayAction::Update);
  release.set_value();
  ASSERT_TRUE(h.frame.wait_for_posted());
  EXPECT_EQ(h.frame.run_posted(), 1u);
  EXPECT_EQ(asked, 1);
  h.app->on_tray_action(tray::TrayAction::Update);
  ASSERT_TRUE(h.frame.wait_for_posted());
  EXPECT_EQ(h.frame.run_posted(), 1u);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(h.frame.events(), (std::vector<Event>{{"sw-shown", std::nullopt}, {"sw-shown", std::nullopt}}));
}

TEST(AppTest, SecondStartsAndExitRequests) {
  struct Case {
    const char* name;
    std::function<void(App&)> act;
    std::vector<Event> events;
    bool quits;
  };
  const Case cases[] = {
      {"no words show the window", [](App& a) { a.second_start({"/usr/bin/sidewell"}); }, {{"sw-shown", std::nullopt}},
       false},
      {"--background does nothing", [](App& a) { a.second_start({"sidewell", "--background"}); }, {}, false},
      {"--demo with a file shows the window", [](App& a) { a.second_start({"sidewell", "--demo", "x.json"}); },
       {{"sw-shown", std::nullopt}}, false},
      {"--quit quits", [](App& a) { a.second_start({"sidewell", "--quit"}); }, {}, true},
      {"the application's own exit request is let through",
       [](App& a) { EXPECT_TRUE(a.on_exit_requested(0)); }, {}, false},
      {"the system's exit request quits", [](App& a) { EXPECT_FALSE(a.on_exit_requested(std::nullopt)); }, {},
       true},
      {"reopen with the window shown does nothing", [](App& a) { a.on_reopen(); }, {}, false},
      {"other menu ids do nothing", [](App& a) { a.on_menu_event("quit"); }, {}, false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.started();
    c.act(*h.app);
    if (c.quits) {
      ASSERT_TRUE(h.frame.wait_for_exit()) << c.name;
      EXPECT_TRUE(h.engine->wait([&] { return h.engine->quit; })) << c.name;
    }
    EXPECT_EQ(h.frame.events(), c.events) << c.name;
    EXPECT_EQ(h.frame.exits().empty(), !c.quits) << c.name;
  }
}

TEST(AppTest, ClosingHidesAndReopeningShowsAgain) {
  Harness h;
  h.started();
  h.app->on_window_close_requested();
  EXPECT_FALSE(h.frame.window_visible());
  EXPECT_EQ(h.frame.policy, frame::ActivationPolicy::Accessory);
  EXPECT_TRUE(h.frame.exits().empty());
  h.app->on_reopen();
  EXPECT_TRUE(h.frame.window_visible());
  EXPECT_EQ(h.frame.policy, frame::ActivationPolicy::Regular);
  EXPECT_EQ(h.frame.events(), (std::vector<Event>{{"sw-shown", std::nullopt}}));
}

TEST(AppTest, DemoModeInstallsTheDemoEngineAndPublishesTheFile) {
  TempFolder tmp("tmp");
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  Harness h;
  const std::string demo = R"({"hostName":"Demo Mac"})";
  h.make({}, demo).run_setup();
  EXPECT_EQ(h.starts.load(), 0);
  EXPECT_EQ(h.app->shell()->engine().state(), engine::SlotState::Running);
  EXPECT_TRUE(h.app->shell()->demo());
  EXPECT_EQ(h.app->shell()->folders().app, tmp.path() / "SidewellDemo");
  EXPECT_EQ(h.err(), "demo: log: app: demo mode, no engine; the state comes from the file\n");
  EXPECT_EQ(h.frame.events(), (std::vector<Event>{{"sw-state", demo}}));
  ::unsetenv("TMPDIR");
}

TEST(AppTest, TheAccountAdjustmentStartsTheServiceAndTellsThePage) {
  Harness before;
  auto config = host_app::app::HostAppConfig::create(
      host_core::server::DiscoveryConfig{},
      host_app::testing::memory_security(host_core::pairing::HostLabel{"Studio Mac", 1},
                                         [] { return std::chrono::steady_clock::now(); }));
  // Before the setup step there is no managed account: nothing changes.
  account_adjustment(before.make())(config);
  EXPECT_EQ(before.frame.events(), std::vector<Event>{});

  Harness h;
  h.account = std::make_shared<account::DesktopAccount>(
      std::nullopt, std::make_shared<::account::fake::FakeLinkFunction>(std::chrono::minutes(10)));
  h.started();
  account_adjustment(*h.app)(config);
  ASSERT_NE(h.account->service(), nullptr);
  const auto view = h.account->view_json();
  ASSERT_TRUE(view);
  EXPECT_EQ(json::parse(*view)["backend"], "fake");
  const auto events = h.frame.events();
  EXPECT_NE(std::find(events.begin(), events.end(), Event{"sw-account", *view}), events.end());
}

TEST(AppTest, StartupFailureReports) {
  struct Case {
    const char* name;
    bool home;
    std::string message;
    std::string err;
    std::vector<std::string> log;
  };
  const std::string fixed(startup_message::kFixedText);
  const Case cases[] = {
      {"no folders: both lines on standard error", false, "cannot start: no display",
       "app: cannot start: cannot start: no display\nKIVORA: " + fixed + "\n\ncannot start: no display\n", {}},
      {"folders: the line goes to the fallback log", true, "  boom \n", "KIVORA: " + fixed + "\n\nboom\n",
       {"app: cannot start:   boom"}},
      {"a blank message: the fixed text alone", true, " \t", "KIVORA: " + fixed + "\n", {"app: cannot start:"}},
  };
  for (const auto& c : cases) {
    TempFolder home("report");
    std::string err;
    report_startup_failure(
        nullptr, c.message,
        [&](std::string_view name) -> std::optional<std::string> {
          if (name == "HOME" && c.home) return home.path().string();
          return std::nullopt;
        },
        [&](std::string_view text) { err += text; });
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(lines_of(home.path() / "Library/Logs/Sidewell/desktop-shell.log"), c.log) << c.name;
  }
}

}  // namespace
}  // namespace desktop::app
