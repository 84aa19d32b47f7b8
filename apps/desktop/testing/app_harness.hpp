#pragma once
// One application over a fake framework for the desktop's tests: a
// temporary HOME, an engine start the test controls, crash reporting that
// records what it is told, and the executable placed in a folder of the
// test's (for the documents and the setup helper beside it).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "desktop/testing/fake_frame.hpp"
#include "desktop/testing/recording_engine.hpp"
#include "desktop/testing/temp_folder.hpp"

namespace desktop::testing {

// The lines of a log file without their time stamps.
inline std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
  return lines;
}

struct Observer final : app::CrashReports {
  std::mutex mutex;
  std::vector<bool> started;
  std::vector<nlohmann::json> observed;
  std::vector<bool> enabled;
  void start(bool sharing) override {
    std::lock_guard lock(mutex);
    started.push_back(sharing);
  }
  void observe(const nlohmann::json& state) override {
    std::lock_guard lock(mutex);
    observed.push_back(state);
  }
  void set_enabled(bool sharing) override {
    std::lock_guard lock(mutex);
    enabled.push_back(sharing);
  }
};

// One application over a fake framework, a temporary HOME and an engine
// start the test controls.
struct Harness {
  TempFolder home{"app"};
  FakeFrame frame;
  std::shared_ptr<RecordingEngine::Shared> engine = std::make_shared<RecordingEngine::Shared>();
  std::shared_ptr<Observer> crash = std::make_shared<Observer>();
  std::mutex err_mutex;
  std::string standard_error;
  bool home_set = true;
  std::optional<std::string> start_error;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool hold_start = false;
  std::atomic<int> starts{0};
  engine::EventSink sink;
  std::shared_ptr<app::App> app;

  // The tray's update question (none: the updater's).
  std::function<bool()> tray_update;
  // The desktop account (none: this build's).
  std::shared_ptr<account::DesktopAccount> account;
  // The executable's path as the application learns it.
  std::filesystem::path program = home.path() / "Applications/KIVORA.app/Contents/MacOS/sidewell";

  app::Wiring wiring() {
    app::Wiring w;
    w.executable = [this]() -> base::Result<std::filesystem::path, std::string> { return program; };
    w.env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME" && home_set) return home.path().string();
      return std::nullopt;
    };
    w.standard_error = [this](std::string_view text) {
      std::lock_guard lock(err_mutex);
      standard_error += text;
    };
    w.start_engine = [this](engine::EventSink events) -> base::Result<std::unique_ptr<engine::Engine>, engine::StartError> {
      ++starts;
      sink = std::move(events);
      if (hold_start) released.wait();
      if (start_error) return base::Err{engine::StartError{*start_error}};
      return std::unique_ptr<engine::Engine>(std::make_unique<RecordingEngine>(engine));
    };
    w.crash_reporting = [this](const files::Folders&, bool, base::LogSink) { return crash; };
    if (account) w.account = [this] { return account; };
    if (tray_update) w.tray_update = tray_update;
    return w;
  }

  app::App& make(args::Launch launch = {}, std::optional<std::string> demo = std::nullopt) {
    app = app::App::create(frame, app::Startup{std::move(launch), std::move(demo), std::chrono::steady_clock::now()}, wiring());
    return *app;
  }
  app::App& started(args::Launch launch = {}) {
    make(std::move(launch)).run_setup();
    EXPECT_TRUE(app->wait_engine_start(std::chrono::seconds(20)));
    return *app;
  }
  std::filesystem::path log_file() const { return home.path() / "Library/Logs/Sidewell/desktop-shell.log"; }
  std::string err() {
    std::lock_guard lock(err_mutex);
    return standard_error;
  }
  ~Harness() {
    if (hold_start) release.set_value();
    if (app) {
      EXPECT_TRUE(app->wait_engine_start(std::chrono::seconds(20)));
    }
  }
};


}  // namespace desktop::testing
