#include "desktop/crash/app_reports.hpp"

#include <string_view>

#include "desktop/crash/config.hpp"
#include "desktop/platform/crash.hpp"

namespace desktop::crash {

Setup app_setup(const files::Folders& folders, bool demo, base::LogSink log, std::function<std::string()> os_name,
                std::function<std::unique_ptr<account::http::Http>()> http) {
  Setup setup;
  setup.folder = folders.app;
  setup.scrubber = scrub::Scrubber::for_this_computer(platform::crash::host_names());
  if (!demo) setup.dsn = config::embedded_dsn();
  setup.native = Native::platform();
  setup.environment = "testers";
  setup.version = "0.1.2";
  setup.os_info = [os_name = std::move(os_name)] {
    constexpr std::string_view kPrefix = "macOS ";
    std::string version = os_name ? os_name() : std::string();
    if (std::string_view(version).starts_with(kPrefix)) version.erase(0, kPrefix.size());
    return OsInfo{"macOS", std::move(version)};
  };
  setup.http = std::move(http);
  setup.log = std::move(log);
  setup.debug_build = false;
  return setup;
}

std::function<std::shared_ptr<app::CrashReports>(const files::Folders&, bool demo, base::LogSink)> app_reports(
    std::function<std::string()> os_name, std::function<std::unique_ptr<account::http::Http>()> http) {
  return [os_name = std::move(os_name), http = std::move(http)](const files::Folders& folders, bool demo,
                                                                 base::LogSink log) {
    return std::make_shared<AppReports>(CrashReporting::create(app_setup(folders, demo, std::move(log), os_name, http)));
  };
}

}  // namespace desktop::crash
