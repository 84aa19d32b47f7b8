#pragma once
// The in-process fixture of the GUI tests: the whole application over the
// real window framework, with a recording engine, a recording dispatcher,
// a temporary HOME, and a driver thread that acts while the loop turns.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "desktop/gui/application.hpp"
#include "desktop/gui/testing/session.hpp"
#include "desktop/testing/recording_engine.hpp"
#include "desktop/testing/temp_folder.hpp"

namespace desktop::gui::testing {

struct GuiApp {
  desktop::testing::TempFolder home{"gui"};
  std::shared_ptr<desktop::testing::RecordingEngine::Shared> engine =
      std::make_shared<desktop::testing::RecordingEngine::Shared>();
  std::shared_ptr<RecordingDispatcher*> made = std::make_shared<RecordingDispatcher*>(nullptr);
  Options options;
  app::Startup startup;
  std::unique_ptr<Application> application;

  GuiApp() {
    options.page = test_page();
    options.dispatcher = RecordingDispatcher::factory(made);
    options.argv = {"sidewell"};
    options.wiring.env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home.path().string();
      return std::nullopt;
    };
    options.wiring.start_engine = [this](engine::EventSink) -> base::Result<std::unique_ptr<engine::Engine>, engine::StartError> {
      return std::unique_ptr<engine::Engine>(std::make_unique<desktop::testing::RecordingEngine>(engine));
    };
    startup.started = std::chrono::steady_clock::now();
  }

  // Runs the application on this thread and `driver` on another; when the
  // driver returns, however it returns, the application is asked to quit.
  // The loop's exit code.
  int run(const std::function<void(Application&, RecordingDispatcher&)>& driver) {
    auto context = build_context();
    EXPECT_TRUE(context.ok());
    std::thread driving;
    options.on_started = [&](Application& a) {
      driving = std::thread([&] {
        if (*made != nullptr) driver(a, **made);
        on_main(*a.framework(), [&] { a.app()->quit(); });
      });
    };
    application = std::make_unique<Application>(std::move(context).value(), startup, options);
    auto code = application->run();
    if (driving.joinable()) driving.join();
    EXPECT_TRUE(code.ok()) << (code.ok() ? "" : code.error());
    if (application->app() != nullptr) {
      EXPECT_TRUE(application->app()->wait_engine_start(kDeadline));
    }
    return code.ok() ? *code : -1;
  }
};

}  // namespace desktop::gui::testing
