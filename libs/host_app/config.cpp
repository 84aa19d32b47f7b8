/*
 * Lays compiled-in addresses, hints and a usbmux watcher over the caller's discovery settings and
 * security state, and packs the time-outs for session records.
 */
#include "host_app/config.hpp"

namespace host_app::app {

HostAppConfig HostAppConfig::create(host_core::server::DiscoveryConfig discovery,
                                    std::shared_ptr<host_core::pairing::HostSecurity> security) {
  using transport::net::IpAddr;
  using transport::net::SocketAddr;
  HostAppConfig config;
  config.discovery = std::move(discovery);
  config.firewall_hint = "Check that the firewall allows KIVORA on this network.";
  config.usb_hint = "Unlock the device and accept the USB prompt on it.";
  config.usbmux = usbmux::watcher::UsbmuxConfig{};
  config.control_listen = SocketAddr{IpAddr(), kControlPort};
  config.stream_listen = SocketAddr{IpAddr::v4(127, 0, 0, 1), kStreamPort};
  config.security = std::move(security);
  return config;
}

session::SessionTimeouts HostAppConfig::session_timeouts() const {
  // Filled by position: the order must match SessionTimeouts.
  return session::SessionTimeouts{wait_timeout, reconnect_timeout, pairing_window, start_timeout,
                                  driver_install_timeout};
}

}  // namespace host_app::app
