// sidewell (and, built with SIDEWELL_DEVELOPMENT, sidewell-dev, which takes
// --demo and --probe-test-folder): the desktop application.

#include "base/thread.hpp"
#include "desktop/args.hpp"
#include "desktop/crash/app_reports.hpp"
#include "desktop/gui/application.hpp"
#include "desktop/platform/mac.hpp"
#include "desktop/run.hpp"

#ifndef SIDEWELL_DEVELOPMENT
#define SIDEWELL_DEVELOPMENT 0
#endif

namespace sidewell {

int main(int argc, char** argv) {
  base::set_thread_name("main");
  // No engine to start yet (the page shows the engine as not started); the
  // page's commands with their defaults. Crash reporting is this build's:
  // off without a compiled-in reporting address.
  desktop::gui::Options options;
  options.computer_language = desktop::platform::mac::computer_language;
  options.wiring.crash_reporting = desktop::crash::app_reports(nullptr, desktop::platform::mac::usage_http);
  const auto words = desktop::args::words_of(argc, argv);
  return desktop::run(words, desktop::gui::program(argc, argv, SIDEWELL_DEVELOPMENT != 0, std::move(options)));
}

}  // namespace sidewell

int main(int argc, char** argv) { return sidewell::main(argc, argv); }
