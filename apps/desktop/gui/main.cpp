// sidewell (and, built with SIDEWELL_DEVELOPMENT, sidewell-dev, which takes
// --demo and --probe-test-folder): the desktop application.

#include "base/thread.hpp"
#include "desktop/args.hpp"
#include "desktop/crash/app_reports.hpp"
#include "desktop/gui/application.hpp"
#include "desktop/platform/mac.hpp"
#include "desktop/run.hpp"
#include "desktop/service_engine.hpp"
#include "macos_host/apple/app_service.hpp"

#ifndef SIDEWELL_DEVELOPMENT
#define SIDEWELL_DEVELOPMENT 0
#endif

namespace sidewell {

int main(int argc, char** argv) {
  base::set_thread_name("main");
  // The engine is the application service, started through the macOS
  // platform layer; the page's commands with their defaults. Crash reporting
  // is this build's: off without a compiled-in reporting address.
  desktop::gui::Options options;
  options.computer_language = desktop::platform::mac::computer_language;
  // The system's name and version ("macOS 14.5") for the usage facts and the
  // crash reports, asked of the version tool once.
  const auto os_name = [] {
    static const std::string name = desktop::platform::mac::os_info().text;
    return name;
  };
  options.wiring.os_name = os_name;
  options.wiring.crash_reporting = desktop::crash::app_reports(os_name, desktop::platform::mac::usage_http);
  options.wiring.start_engine = desktop::service_engine::starter([](host_app::service::EventHandler handler) {
    return macos_host::apple::app_service::start_with(true, std::move(handler));
  });
  const auto words = desktop::args::words_of(argc, argv);
  return desktop::run(words, desktop::gui::program(argc, argv, SIDEWELL_DEVELOPMENT != 0, std::move(options)));
}

}  // namespace sidewell

int main(int argc, char** argv) { return sidewell::main(argc, argv); }
