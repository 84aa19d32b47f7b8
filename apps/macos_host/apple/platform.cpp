/*
 * Connects the application service to the session host. The serve settings are parsed once, and
 * each open copies them, picks the monitor for the mode, starts the sessions and turns a failure
 * into words for the application. The opened host carries a watch that speaks up once the sessions
 * have gone over to mirroring for good.
 */
#include "macos_host/apple/platform.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstdio>
#include <variant>

#include "macos_host/apple/virtual_display.hpp"

namespace macos_host::apple::platform {

using host_app::app::DisplayMode;
using host_app::app::OpenFailure;

std::unique_ptr<MacPlatform> MacPlatform::create(const std::filesystem::path& metrics) {
  auto parsed = cli::Cli::parse_args({"macos-host", "serve", "--metrics-dir", metrics.string()});
  // These four words always name serve; anything else is our own bug.
  if (!parsed || !std::holds_alternative<cli::ServeArgs>(parsed->command)) {
    std::fprintf(stderr, "macos-host: the engine's serve settings do not parse\n");
    std::abort();
  }
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<MacPlatform>(new MacPlatform(std::get<cli::ServeArgs>(std::move(parsed).value().command)));
}

base::Result<host_app::app::OpenedHost, OpenFailure> MacPlatform::open(
    DisplayMode mode, transport::clock::MonotonicClock epoch, std::shared_ptr<host_core::input::InputPolicy> input) {
  if (mode == DisplayMode::Extend) {
    // Refuses to extend up front; the sessions themselves would answer missing classes by
    // mirroring display 0.
    if (auto classes = virtual_display::PrivateApi::look_up(); !classes) {
      return base::Err{OpenFailure::no_virtual_displays(
          fmt::format("virtual displays are not available on this Mac ({})", classes.error()))};
    }
  }
  // A copy, because open_sessions consumes its settings and args_ must serve the next open.
  cli::ServeArgs args = args_;
  args.monitor = mode == DisplayMode::Extend ? cli::MonitorChoice::virtual_display() : cli::MonitorChoice::index(0);
  auto opened = serve::open_sessions(std::move(args), std::move(epoch), std::move(input));
  if (!opened) {
    const error::HostError& e = opened.error();
    if (e.kind() == error::HostError::Kind::ScreenCaptureNotAllowed) {
      return base::Err{OpenFailure::failed(std::string(kScreenRecordingNeeded))};
    }
    return base::Err{OpenFailure::failed(e.text())};
  }
  std::unique_ptr<serve::Sessions> sessions = std::move(opened).value();
  // Taken before the sessions move into the opened host. The watch borrows this pointer, so it may
  // run only while that host lives.
  serve::Sessions* watched = sessions.get();
  return host_app::app::OpenedHost(std::move(sessions)).watch_mirroring([watched]() -> std::optional<std::string> {
    if (!watched->mirrors_for_good()) return std::nullopt;
    // The host gives virtual displays up only when the classes are gone.
    auto classes = virtual_display::PrivateApi::look_up();
    // A look-up that succeeds now has no reason to quote, so the sentence stands alone.
    if (classes) return std::string("virtual displays are not available on this Mac");
    return fmt::format("virtual displays are not available on this Mac ({})", classes.error());
  });
}

}  // namespace macos_host::apple::platform
