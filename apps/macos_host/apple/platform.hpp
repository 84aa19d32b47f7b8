#pragma once
// The macOS platform of the application service: opens the session host
// for the engine, extending the desktop with virtual displays (mode 0) or
// mirroring display 0 (mode 1), with the serve settings of the host's
// command-line model at their defaults and the application's metrics
// folder. Built on "engine-start", opened on "engine" only.

#include <filesystem>
#include <memory>
#include <string_view>

#include "host_app/platform.hpp"
#include "macos_host/apple/serve.hpp"
#include "macos_host/cli.hpp"

namespace macos_host::apple::platform {

inline constexpr std::string_view kScreenRecordingNeeded =
    "KIVORA needs the Screen Recording permission: System Settings > Privacy & Security > Screen & System Audio "
    "Recording, then quit and start KIVORA again";

class MacPlatform final : public host_app::app::Platform {
 public:
  // The settings of "macos-host serve --metrics-dir {metrics}".
  static std::unique_ptr<MacPlatform> create(const std::filesystem::path& metrics);

  // Extend: the private virtual-display classes are looked up first, and
  // their absence is NoVirtualDisplays; Mirror never looks them up. A
  // missing Screen Recording permission is told in KIVORA's words; any other
  // error by its text. The opened host's mirror watch reports when it gives
  // virtual displays up while serving.
  base::Result<host_app::app::OpenedHost, host_app::app::OpenFailure> open(
      host_app::app::DisplayMode mode, transport::clock::MonotonicClock epoch,
      std::shared_ptr<host_core::input::InputPolicy> input) override;

  const cli::ServeArgs& args() const { return args_; }
  // How many devices may stream at once (the settings' 0 means one).
  void set_max_devices(std::uint32_t count) { args_.max_devices = count; }

 private:
  explicit MacPlatform(cli::ServeArgs args) : args_(std::move(args)) {}
  cli::ServeArgs args_;
};

}  // namespace macos_host::apple::platform
