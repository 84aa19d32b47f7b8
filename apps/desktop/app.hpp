#pragma once
// The spine of the desktop application: the setup step that creates every
// long-lived piece in a fixed order, the thread "engine-start", the routing
// of the engine's events to usage analytics, crash reporting, the shell and
// the page, the tray's actions, a second launch, exit requests and the quit
// path. Written against the window framework's interface (frame::Frame).
//
// Threads: the main thread runs `run_setup`, the tray, menu and window
// handlers, `second_start`, `on_exit_requested`, `on_reopen` and `quit`.
// "engine-start" starts the engine; the engine calls `on_engine_event` on
// its control-loop thread; "quit" takes the engine out of the slot and
// quits it; the tray's Update action asks the updater on a short thread
// (one at a time: a click while it asks adds nothing).
// The App outlives the threads it starts but the usage sender, which
// reaches it only through a weak reference.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/http.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "desktop/account.hpp"
#include "desktop/args.hpp"
#include "desktop/engine.hpp"
#include "desktop/files.hpp"
#include "desktop/frame.hpp"
#include "desktop/shell.hpp"
#include "desktop/sign_in.hpp"
#include "desktop/tray.hpp"
#include "desktop/updater.hpp"
#include "desktop/usage.hpp"
#include "host_app/files.hpp"

namespace desktop::app {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kStateEvent = "sw-state";
inline constexpr std::string_view kNotificationEvent = "sw-notification";
inline constexpr std::chrono::seconds kQuitWait{30};
inline constexpr std::string_view kNoFolders =
    "there is no folder for the app's files (LOCALAPPDATA or HOME is not set)";
// Why the engine does not start in a program that was given no way to start it.
inline constexpr std::string_view kNoEngine = "this program has no engine to start";

// Crash reporting as the application drives it: started with the sharing
// switch in the setup step, then given the value of every state.
class CrashReports {
 public:
  virtual ~CrashReports() = default;
  virtual void start(bool sharing) = 0;
  virtual void observe(const nlohmann::json& state) = 0;
  // The user's sharing choice, after the window settings were saved.
  virtual void set_enabled(bool sharing) = 0;
};

// What the program hands in; every member has a default.
struct Wiring {
  // Starts the engine on "engine-start" (none: the start fails with kNoEngine).
  engine::Starter start_engine;
  // Creates crash reporting for the folders, a demo run (no reporting
  // address) and the desktop log (none: no crash reporting is managed).
  std::function<std::shared_ptr<CrashReports>(const files::Folders&, bool demo, base::LogSink)>
      crash_reporting;
  // The operating system's name for the usage facts ("macOS 14.5").
  std::function<std::string()> os_name;
  // Whether the tray's Update action handed over to the updater; false
  // shows the window.
  std::function<bool()> tray_update;
  // The running executable's path (none: the process's own).
  std::function<base::Result<std::filesystem::path, std::string>()> executable;
  // The start-at-sign-in switch's store (none: the user's launch agents).
  std::function<std::shared_ptr<sign_in::RunKey>()> run_key;
  // The desktop account (none: this build's, with an empty slot).
  std::function<std::shared_ptr<account::DesktopAccount>()> account;
  // The usage sender's HTTPS client.
  std::function<std::unique_ptr<::account::http::Http>()> usage_http;
  host_app::files::EnvReader env;
  // Standard error, for the start-up failure lines and the demo engine.
  base::LogSink standard_error;
  std::chrono::steady_clock::duration quit_wait = kQuitWait;

  // Each empty member given its default.
  Wiring completed() const;
};

// What the setup step is built with.
struct Startup {
  args::Launch launch;
  std::optional<std::string> demo_state;  // development builds only
  Instant started{};
};

class App : public std::enable_shared_from_this<App> {
 public:
  static std::shared_ptr<App> create(frame::Frame& frame, Startup startup, Wiring wiring);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Joins the threads it started; the engine's start must be over.
  ~App();

  // The setup step; on failure reports it and asks the loop to end with 1.
  void run_setup();
  base::Result<void, std::string> setup();

  void on_engine_event(engine::EngineEvent event);
  void publish_state(std::string json);
  // An exit request: one without a code is refused and starts the quit
  // path; one with a code is let through (true).
  bool on_exit_requested(std::optional<int> code);
  // The user activated the application again; shows a hidden window.
  void on_reopen();
  void on_window_close_requested();
  void on_menu_event(std::string_view id);
  void on_tray_action(tray::TrayAction action);
  void second_start(const std::vector<std::string>& argv);
  void quit();

  // The managed shell, once the setup step made it.
  std::shared_ptr<shell::Shell> shell() const;
  std::shared_ptr<usage::Usage> usage() const;
  std::shared_ptr<CrashReports> crash_reports() const;
  std::shared_ptr<account::DesktopAccount> account() const;
  std::shared_ptr<updater::Updater> updater() const;
  frame::Frame& frame() { return frame_; }
  const Wiring& wiring() const { return wiring_; }

  // Waits up to `timeout` for the thread "engine-start" to end; true when it
  // has (or never ran).
  bool wait_engine_start(std::chrono::steady_clock::duration timeout);

 private:
  App(frame::Frame& frame, Startup startup, Wiring wiring);
  void start_engine();
  void engine_start();
  void install_demo(shell::Shell& shell);
  base::LogSink desktop_log();
  void log(std::string_view line);

  frame::Frame& frame_;
  const Startup startup_;
  const Wiring wiring_;

  mutable std::mutex managed_mutex_;
  std::shared_ptr<shell::Shell> shell_;        // guarded by managed_mutex_; set once
  std::shared_ptr<usage::Usage> usage_;        // guarded by managed_mutex_; set once
  std::shared_ptr<CrashReports> crash_;        // guarded by managed_mutex_; set once
  std::shared_ptr<account::DesktopAccount> account_;  // guarded by managed_mutex_; set once
  std::shared_ptr<updater::Updater> updater_;  // guarded by managed_mutex_; set once

  std::thread engine_start_;  // main thread only
  std::mutex start_mutex_;
  std::condition_variable start_done_;  // of start_mutex_
  bool start_over_ = false;             // guarded by start_mutex_

  std::thread quit_thread_;  // set once, by the first quit
  // The tray's Update question: one at a time, joined by the next click
  // that finds it over, or by the destructor.
  std::thread tray_thread_;                     // main thread only
  std::atomic<bool> tray_thread_over_{true};
};

// The desktop's adjustment of the engine's configuration for the account
// service: its session in memory only, its lines into the shell's log, its
// views to the page. This program does not apply it (the engine's start
// passes only its own adjustment), so the account slot stays empty; without
// a managed account it changes nothing.
account::Adjustment account_adjustment(App& app);

// Reports a start-up failure: "app: cannot start: {message}" into the
// shell's log, or without a shell into the fallback log of the folders
// `env` names (standard error when there are none); then always
// "KIVORA: {startup message}" on standard error.
void report_startup_failure(shell::Shell* shell, std::string_view message,
                            const host_app::files::EnvReader& env, const base::LogSink& standard_error);

// The running executable's path, from the system.
base::Result<std::filesystem::path, std::string> own_executable();

// Writes to this process's standard error.
void write_standard_error(std::string_view text);

}  // namespace desktop::app
