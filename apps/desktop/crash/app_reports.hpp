#pragma once
// Crash reporting as the application's setup step creates it: this build's
// reporting address (none in a demo run), this computer's scrubber, the
// native crash handler with panics caught, "testers", "0.1.2", and the
// operating system's version without a leading "macOS ".

#include <functional>
#include <memory>
#include <string>

#include "account/http.hpp"
#include "base/log.hpp"
#include "desktop/app.hpp"
#include "desktop/crash/reporting.hpp"
#include "desktop/files.hpp"

namespace desktop::crash {

// The controller behind the application's interface.
class AppReports final : public app::CrashReports {
 public:
  explicit AppReports(std::unique_ptr<CrashReporting> reporting) : reporting_(std::move(reporting)) {}
  void start(bool sharing) override { reporting_->start(sharing); }
  void observe(const nlohmann::json& state) override { reporting_->observe(state); }
  void set_enabled(bool sharing) override { reporting_->set_enabled(sharing); }

 private:
  std::unique_ptr<CrashReporting> reporting_;
};

// The setup of the application's crash reporting. `os_name` gives the
// system's name and version ("macOS 14.5").
Setup app_setup(const files::Folders& folders, bool demo, base::LogSink log, std::function<std::string()> os_name,
                std::function<std::unique_ptr<account::http::Http>()> http);

// What the program hands to app::Wiring::crash_reporting.
std::function<std::shared_ptr<app::CrashReports>(const files::Folders&, bool demo, base::LogSink)> app_reports(
    std::function<std::string()> os_name, std::function<std::unique_ptr<account::http::Http>()> http);

}  // namespace desktop::crash
