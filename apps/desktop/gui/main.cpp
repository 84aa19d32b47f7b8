// sidewell (and, built with SIDEWELL_DEVELOPMENT, sidewell-dev, which takes
// --demo and --probe-test-folder): the desktop application.

#include "desktop/args.hpp"
#include "desktop/gui/application.hpp"
#include "desktop/platform/mac.hpp"
#include "desktop/run.hpp"

#ifndef SIDEWELL_DEVELOPMENT
#define SIDEWELL_DEVELOPMENT 0
#endif

namespace sidewell {

int main(int argc, char** argv) {
  // No engine to start yet (the page shows the engine as not started) and
  // no crash reporting; the page's commands with their defaults.
  desktop::gui::Options options;
  options.computer_language = desktop::platform::mac::computer_language;
  const auto words = desktop::args::words_of(argc, argv);
  return desktop::run(words, desktop::gui::program(argc, argv, SIDEWELL_DEVELOPMENT != 0, std::move(options)));
}

}  // namespace sidewell

int main(int argc, char** argv) { return sidewell::main(argc, argv); }
