// sidewell (and, built with SIDEWELL_DEVELOPMENT, sidewell-dev, which takes
// --demo and --probe-test-folder): the desktop application.

#include "desktop/args.hpp"
#include "desktop/gui/application.hpp"
#include "desktop/run.hpp"

#ifndef SIDEWELL_DEVELOPMENT
#define SIDEWELL_DEVELOPMENT 0
#endif

namespace sidewell {

int main(int argc, char** argv) {
  // Every service keeps its default here: no engine to start (the page
  // shows the engine as not started), no crash reporting, and no page
  // commands beyond the bridge's refusal of unknown ones.
  desktop::gui::Options options;
  const auto words = desktop::args::words_of(argc, argv);
  return desktop::run(words, desktop::gui::program(argc, argv, SIDEWELL_DEVELOPMENT != 0, std::move(options)));
}

}  // namespace sidewell

int main(int argc, char** argv) { return sidewell::main(argc, argv); }
