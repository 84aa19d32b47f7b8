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
  // Every other service keeps its default here: no engine to start (the
  // page shows the engine as not started) and no page commands beyond the
  // bridge's refusal of unknown ones. Crash reporting is this build's: off
  // without a compiled-in reporting address.
  desktop::gui::Options options;
  options.wiring.crash_reporting = desktop::crash::app_reports(nullptr, desktop::platform::mac::usage_http);
  const auto words = desktop::args::words_of(argc, argv);
  return desktop::run(words, desktop::gui::program(argc, argv, SIDEWELL_DEVELOPMENT != 0, std::move(options)));
}

}  // namespace sidewell

int main(int argc, char** argv) { return sidewell::main(argc, argv); }
