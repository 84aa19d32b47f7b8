#pragma once
// What every thread of the application service starts from: the service's
// configuration with its compiled-in defaults, and the engine's state as the
// engine reports it to the control loop.
//
// Each thread gets its own copy of the configuration; copies share the
// members held by shared_ptr (the pairing gate and keyring, the network
// source, the DNS-SD service and the cable-binding source), which must be
// safe to use from several threads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dns_sd/service.hpp"
#include "host_app/network.hpp"
#include "host_app/problem.hpp"
#include "host_app/session.hpp"
#include "host_core/pairing.hpp"
#include "host_core/server.hpp"
#include "transport/net.hpp"
#include "usb_host/bus.hpp"
#include "usbmux/watcher.hpp"

namespace host_app::app {

inline constexpr std::uint16_t kControlPort = 47800;
inline constexpr std::uint16_t kStreamPort = 47801;
inline constexpr std::uint16_t kInvitePort = 47803;

// Lists the identities of the devices this computer has set up for the
// cable; called from the control loop.
using CableBindings = std::function<std::vector<std::string>()>;

struct HostAppConfig {
  host_core::server::DiscoveryConfig discovery;
  std::string firewall_hint;
  std::string usb_hint;
  // None: the broadcast targets of the invite port.
  std::optional<std::vector<transport::net::SocketAddr>> search_targets;
  std::optional<std::filesystem::path> settings_path;
  std::chrono::seconds search_interval{2};
  std::chrono::seconds search_window{1};
  std::chrono::milliseconds invite_wait{3000};
  std::chrono::seconds wait_timeout{15};
  std::chrono::seconds reconnect_timeout{20};
  std::chrono::seconds pairing_window{300};
  std::chrono::seconds start_timeout{15};
  std::chrono::seconds driver_install_timeout{75};
  // None: no usbmux watcher runs.
  std::optional<usbmux::watcher::UsbmuxConfig> usbmux;
  std::optional<transport::net::SocketAddr> control_listen;
  std::optional<transport::net::SocketAddr> stream_listen;
  std::shared_ptr<host_core::pairing::HostSecurity> security;
  // Each null when absent: no network watch, no DNS-SD, no cable bindings.
  std::shared_ptr<network::NetworkSource> network_source;
  std::shared_ptr<dns_sd::ServiceDiscovery> service_discovery;
  std::shared_ptr<const CableBindings> cable_bindings;
  // The accessory watcher's USB bus; null: the system's, through libusb.
  std::shared_ptr<usb_host::bus::Bus> usb_bus;
  std::uint16_t invite_port = kInvitePort;
  bool usb_streams = true;
  bool discovery_responder = true;

  // The defaults around the given discovery settings and security state.
  static HostAppConfig create(host_core::server::DiscoveryConfig discovery,
                              std::shared_ptr<host_core::pairing::HostSecurity> security);

  // The five durations a session record runs on.
  session::SessionTimeouts session_timeouts() const;
};

namespace engine {
// The control loop's value until the engine reports; never posted.
struct Starting {
  bool operator==(const Starting&) const = default;
};
// Serving; when mirroring the main display, why extending was impossible.
struct Ready {
  bool mirror = false;
  std::optional<std::string> note;
  bool operator==(const Ready&) const = default;
};
// Not serving: portInUse or setupFailed with the sentence shown.
struct Failed {
  problem::Problem problem;
  bool operator==(const Failed&) const = default;
};
}  // namespace engine

using EngineState = std::variant<engine::Starting, engine::Ready, engine::Failed>;

}  // namespace host_app::app
