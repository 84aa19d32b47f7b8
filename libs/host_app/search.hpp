#pragma once
// Where devices come from: the body of "device-search" (LAN discovery
// queries plus the addresses DNS-SD saw), the two cable watchers with the
// callbacks that hand their streams to the server and their device lists to
// the control loop, this host's DNS-SD advertisement, the body of
// "network-watch", and the first invite number.
//
// Everything here only posts messages (or sends a cable stream into the
// server's channel); none of it blocks on the control loop. The watcher
// callbacks run on the watchers' own threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "dns_sd/service.hpp"
#include "host_app/config.hpp"
#include "host_app/devices.hpp"
#include "host_app/message.hpp"
#include "host_app/network.hpp"
#include "host_core/server.hpp"
#include "transport/net.hpp"
#include "usb_host/usb.hpp"
#include "usbmux/watcher.hpp"

namespace host_app::app {

inline constexpr std::string_view kDeviceServiceType = "_sw-device._udp";
// The device's discovery port: where queries are broadcast.
inline constexpr std::uint16_t kDeviceDiscoveryPort = 47803;
inline constexpr std::chrono::seconds kNetworkPoll{3};

// Rounds until the stop flag is set or the control loop or the wake channel
// has gone; a wake-up starts the next round at once.
void run_search(HostAppConfig config, MessageSender messages, base::Receiver<std::monostate> wake,
                std::shared_ptr<std::atomic<bool>> stop);

// The search round's targets: `targets`, then each browsed address (host
// byte order) not among them yet.
std::vector<transport::net::SocketAddr> with_browsed(std::vector<transport::net::SocketAddr> targets,
                                                     const std::vector<dns_sd::SocketAddressV4>& browsed);

// The accessory watcher on the configuration's USB bus (libusb when none);
// none without a word when the server takes no cable streams, none with a
// log line when it cannot start. Posts UsbDialer when it started.
std::optional<usb_host::usb::UsbWatcher> start_usb(const host_core::server::Server& server,
                                                   const HostAppConfig& config, const MessageSender& messages);
// The same for iPads and iPhones through usbmux; posts UsbmuxDialer.
std::optional<usbmux::watcher::UsbmuxWatcher> start_usbmux(const host_core::server::Server& server,
                                                           usbmux::watcher::UsbmuxConfig settings,
                                                           const MessageSender& messages);

devices::UsbListing listing_of(const usb_host::usb::UsbDevice& device);
// Failed with the note as its text when the device has one, else ready.
devices::UsbListing listing_of(const usbmux::watcher::UsbmuxDevice& device);

// Advertises the discovery responder's port over DNS-SD, logging the outcome
// through `log`; none, without a word, when there is no responder, no port or
// nothing to announce. Dropping the registration withdraws it.
std::unique_ptr<dns_sd::Registration> advertise_host(dns_sd::ServiceDiscovery& discovery,
                                                     const HostAppConfig& config,
                                                     const host_core::server::Server& server,
                                                     const base::LogSink& log);

// Polls the source's monitor every 3 s until the stop flag is set or the
// control loop has gone, posting NetworkChanged on each change.
void run_network_watch(std::shared_ptr<network::NetworkSource> source, MessageSender messages,
                       std::shared_ptr<std::atomic<bool>> stop);
// The network the window shows out of those connected: the first public one
// among the preferred (all when none is), else the first of them.
std::optional<network::ConnectedNetwork> chosen_network(const std::vector<network::ConnectedNetwork>& networks);

// The sub-second nanoseconds XOR the low 32 bits of the whole seconds since
// 1970; 0 before 1970.
std::uint32_t first_invite_id(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace host_app::app
