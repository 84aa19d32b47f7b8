// sidewell (and, built with SIDEWELL_DEVELOPMENT, sidewell-dev, which takes
// --demo and --probe-test-folder): the desktop application.

#include "desktop/args.hpp"
#include "desktop/gui/application.hpp"
#include "desktop/run.hpp"
#include "desktop/service_engine.hpp"
#include "macos_host/apple/app_service.hpp"

#ifndef SIDEWELL_DEVELOPMENT
#define SIDEWELL_DEVELOPMENT 0
#endif

namespace sidewell {

int main(int argc, char** argv) {
  // The engine is the application service, started through the macOS
  // platform layer. Every other service keeps its default here: no crash
  // reporting, and no page commands beyond the bridge's refusal of unknown ones.
  desktop::gui::Options options;
  options.wiring.start_engine = desktop::service_engine::starter([](host_app::service::EventHandler handler) {
    return macos_host::apple::app_service::start_with(true, std::move(handler));
  });
  const auto words = desktop::args::words_of(argc, argv);
  return desktop::run(words, desktop::gui::program(argc, argv, SIDEWELL_DEVELOPMENT != 0, std::move(options)));
}

}  // namespace sidewell

int main(int argc, char** argv) { return sidewell::main(argc, argv); }
