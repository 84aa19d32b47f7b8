/*
 * Runs the loops and builds the callbacks that turn network searches, cable watchers and the
 * connected networks into messages for the control loop. run_search and run_network_watch block
 * their thread, repeating rounds until the shared stop flag is set or a send shows that the
 * receiver has gone. start_usb and start_usbmux wire a stream sender taken from the server and a
 * copy of the message sender into a watcher, then hand the running watcher to the caller. A source
 * that cannot start becomes a log line and an empty result, so the others carry on without it.
 */
#include "host_app/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "dns_sd/browser.hpp"
#include "host_app/engine.hpp"
#include "transport/device_discovery.hpp"
#include "transport/discovery.hpp"

namespace host_app::app {

namespace {

using transport::net::IpAddr;
using transport::net::SocketAddr;

// Bounds one wait between rounds, and so how long a set stop flag can go unnoticed there.
constexpr std::chrono::milliseconds kNap{50};

// The operating system the TXT record names, as the discovery replies do.
constexpr std::uint8_t kThisOs =
#if defined(__APPLE__)
    dns_sd::Advertisement::kMacos;
#elif defined(__linux__)
    dns_sd::Advertisement::kLinux;
#else
    dns_sd::Advertisement::kNoOs;
#endif

// Waits up to `duration` in naps, ending early once `stop` is set.
void nap_for(std::chrono::milliseconds duration, const std::atomic<bool>& stop) {
  // The steady clock keeps the wait right when the wall clock is adjusted.
  const auto until = std::chrono::steady_clock::now() + duration;
  while (!stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    // The last nap is cut to what is left: 120 ms is slept as 50, 50 and 20.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kNap, until - now));
  }
}

// The address is a host-order number, so the top byte is the first octet: 0x7f000001 becomes
// 127.0.0.1.
SocketAddr socket_addr(const dns_sd::SocketAddressV4& address) {
  const std::uint32_t a = address.address;
  return SocketAddr{IpAddr::v4(static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                               static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)),
                    address.port};
}

// The cable-stream hand-over of a watcher of `kind`: true when the server
// took the stream; a stream it did not take is dropped, which closes it.
auto hand_over(base::Sender<host_core::server::UsbStream> streams, host_core::server::CableKind kind) {
  // The callback owns the sender, since it outlives this call; the stream is moved on into the
  // message.
  return [streams = std::move(streams), kind](const std::string& name, transport::stream::BoxedStream stream) {
    return streams.send(host_core::server::UsbStream{name, std::move(stream), kind});
  };
}

}  // namespace

std::vector<SocketAddr> with_browsed(std::vector<SocketAddr> targets,
                                     const std::vector<dns_sd::SocketAddressV4>& browsed) {
  for (const auto& seen : browsed) {
    const SocketAddr address = socket_addr(seen);
    // The search also covers addresses appended earlier in this loop, so a duplicate within
    // `browsed` is dropped too. The port counts: the same host on another port is a target of its
    // own.
    if (std::find(targets.begin(), targets.end(), address) == targets.end()) targets.push_back(address);
  }
  return targets;
}

void run_search(HostAppConfig config, MessageSender messages, base::Receiver<std::monostate> wake,
                std::shared_ptr<std::atomic<bool>> stop) {
  const std::string name = config.discovery.host_name;
  const std::uint64_t host_id = config.discovery.host_id;
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(config.search_window);
  const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(config.search_interval);

  // Held outside the loop so that browsing goes on between rounds; it ends when the search
  // returns. It stays null when browsing is not configured or cannot start, and the rounds then
  // query the other targets alone.
  std::unique_ptr<dns_sd::Browser> browser;
  if (config.service_discovery) {
    auto started = dns_sd::Browser::start(config.service_discovery, std::string(kDeviceServiceType), window, interval,
                                          post_log(messages));
    if (started.ok()) {
      browser = std::move(started).value();
    } else {
      (void)messages.send(
          message::Log{fmt::format("search: cannot start browsing for devices: {}", started.error().text)});
    }
  }

  while (!stop->load()) {
    // Worked out anew each round, so the broadcast targets can follow a change of networks. A
    // configured list replaces the broadcast.
    auto targets = config.search_targets ? *config.search_targets
                                         : transport::discovery::broadcast_targets(kDeviceDiscoveryPort);
    if (browser) targets = with_browsed(std::move(targets), browser->addresses());
    // The callback lets the query see the stop flag within its window.
    auto found = transport::device_discovery::discover_devices_on(targets, name, host_id, window,
                                                                  [&stop] { return stop->load(); });
    if (found.ok()) {
      // An empty result is posted as well, which tells the control loop that nothing answered. A
      // failed round posts a log line and no list.
      if (!messages.send(message::NetworkDeviceSeen{std::move(found).value()})) break;
    } else {
      (void)messages.send(message::Log{fmt::format("search: {}", found.error().text)});
    }
    // The control loop wakes the search on a refresh and when it stops; the
    // stop flag is still looked at every nap.
    bool closed = false;
    // The interval counts from the end of a round, so rounds start at least the interval apart
    // plus the time the query took, unless a wake-up comes first.
    const auto until = std::chrono::steady_clock::now() + interval;
    while (!stop->load()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      auto woken = wake.recv(std::chrono::duration_cast<std::chrono::microseconds>(
          std::min<std::chrono::steady_clock::duration>(kNap, until - now)));
      // A closed channel would end each further wait at once, so the search leaves instead of
      // running rounds without a pause.
      if (std::holds_alternative<base::Closed>(woken)) closed = true;
      // Nothing came within this nap: look at the stop flag and the deadline again.
      if (std::holds_alternative<base::TimedOut>(woken)) continue;
      // Every wake queued so far asks for this one round: a burst of
      // refreshes must not run rounds back to back.
      while (wake.try_recv()) {
      }
      break;
    }
    if (closed) break;
  }
}

// The fields are given by position, so their order must follow that of UsbListing.
devices::UsbListing listing_of(const usb_host::usb::UsbDevice& device) {
  return devices::UsbListing{device.status, device.id, device.label, device.text, device.serial, device.instance};
}

// The watcher's name fills the text field; serial and instance stay empty.
devices::UsbListing listing_of(const usbmux::watcher::UsbmuxDevice& device) {
  return devices::UsbListing{
      device.note ? usb_host::watch::DeviceStatus::problem(*device.note) : usb_host::watch::DeviceStatus::ready(),
      device.id,
      device.label,
      device.name,
      std::nullopt,
      std::nullopt,
  };
}

std::optional<usb_host::usb::UsbWatcher> start_usb(const host_core::server::Server& server,
                                                   const HostAppConfig& config, const MessageSender& messages) {
  auto streams = server.usb_streams();
  if (!streams) return std::nullopt;
  auto settings = usb_host::usb::UsbConfig::create(config.discovery.host_id);
  // A phone is switched to accessory mode when asked through the requester posted below, not
  // merely because it was plugged in.
  settings.switch_on_request = true;
  // The callback copies `messages`, because it runs on the watcher's thread after this function
  // has returned and the reference may be gone.
  auto started = usb_host::usb::UsbWatcher::start_observed(
      std::move(settings), hand_over(std::move(*streams), host_core::server::CableKind::AccessoryLink),
      [messages](std::vector<usb_host::usb::UsbDevice> devices) {
        std::vector<devices::UsbListing> listings;
        listings.reserve(devices.size());
        for (const auto& device : devices) listings.push_back(listing_of(device));
        (void)messages.send(message::UsbDevices{std::move(listings)});
      },
      post_log(messages), config.usb_bus);
  if (!started.ok()) {
    (void)messages.send(message::Log{fmt::format("host: USB is off: cannot start watching USB: {}", started.error().text)});
    return std::nullopt;
  }
  (void)messages.send(message::UsbDialer{started->switch_requester()});
  // Moved out last: the requester above is taken from the same watcher.
  return std::move(started).value();
}

std::optional<usbmux::watcher::UsbmuxWatcher> start_usbmux(const host_core::server::Server& server,
                                                           usbmux::watcher::UsbmuxConfig settings,
                                                           const MessageSender& messages) {
  auto streams = server.usb_streams();
  if (!streams) return std::nullopt;
  // Built like the accessory watcher, but its streams are marked Usbmux, so the server can tell
  // the two cables apart.
  auto started = usbmux::watcher::UsbmuxWatcher::start(
      std::move(settings), hand_over(std::move(*streams), host_core::server::CableKind::Usbmux),
      [messages](const std::vector<usbmux::watcher::UsbmuxDevice>& devices) {
        std::vector<devices::UsbListing> listings;
        listings.reserve(devices.size());
        for (const auto& device : devices) listings.push_back(listing_of(device));
        (void)messages.send(message::UsbmuxDevices{std::move(listings)});
      },
      post_log(messages));
  if (!started.ok()) {
    (void)messages.send(message::Log{
        fmt::format("host: no iPad or iPhone cable: cannot start the usbmux watcher: {}", started.error().text)});
    return std::nullopt;
  }
  (void)messages.send(message::UsbmuxDialer{started->requester()});
  return std::move(started).value();
}

std::unique_ptr<dns_sd::Registration> advertise_host(dns_sd::ServiceDiscovery& discovery,
                                                     const HostAppConfig& config,
                                                     const host_core::server::Server& server,
                                                     const base::LogSink& log) {
  const auto responder = server.discovery_addr();
  if (!responder || responder->port == 0 || !server.announcement()) return nullptr;
  // The port comes from the running responder, not the configuration, where it may be 0 to have
  // the system choose one.
  const auto advertisement = dns_sd::Advertisement::host(config.discovery.host_id, config.discovery.host_name,
                                                         kThisOs, responder->port);
  auto registered = discovery.advertise(advertisement);
  if (!registered.ok()) {
    log(fmt::format("host: not advertised over Bonjour: {}", registered.error().text));
    return nullptr;
  }
  // An unconfirmed registration is still returned: dropping it here would withdraw it before it
  // could be allowed.
  if ((*registered)->confirmed()) {
    log(fmt::format("host: advertising {} on UDP {} (Bonjour)", advertisement.full_name(), advertisement.port));
  } else {
    log(fmt::format("host: Bonjour advertisement of {} on UDP {} not confirmed yet (macOS asks to allow Local "
                    "Network access first; it is advertised once allowed)",
                    advertisement.full_name(), advertisement.port));
  }
  return std::move(registered).value();
}

std::optional<network::ConnectedNetwork> chosen_network(const std::vector<network::ConnectedNetwork>& networks) {
  const bool any_preferred =
      std::any_of(networks.begin(), networks.end(), [](const auto& n) { return n.preferred; });
  const network::ConnectedNetwork* first = nullptr;
  for (const auto& candidate : networks) {
    // A preferred network shuts out the others, even public ones: from a public Cafe and a
    // preferred, non-public Office, Office is chosen.
    if (any_preferred && !candidate.preferred) continue;
    if (candidate.category == network::Category::Public) return candidate;
    // Remembered as the answer if no public network follows.
    if (!first) first = &candidate;
  }
  if (first) return *first;
  return std::nullopt;
}

void run_network_watch(std::shared_ptr<network::NetworkSource> source, MessageSender messages,
                       std::shared_ptr<std::atomic<bool>> stop) {
  auto monitor = source->monitor();
  if (!monitor.ok()) {
    (void)messages.send(message::Log{fmt::format("network: {}", monitor.error())});
    return;
  }
  std::optional<std::optional<network::ConnectedNetwork>> previous;  // outer none: nothing posted yet
  // Set during a run of failures so that the run is logged once, not at each poll.
  bool failing = false;
  while (!stop->load()) {
    // Stays empty when the poll fails, so a failure after a known network is posted as a change to
    // none.
    std::optional<network::ConnectedNetwork> chosen;
    auto connected = (*monitor)->connected();
    if (connected.ok()) {
      failing = false;
      chosen = chosen_network(*connected);
    } else {
      if (!failing) (void)messages.send(message::Log{fmt::format("network: {}", connected.error())});
      failing = true;
    }
    // The first pass posts even when there is no network, so the control loop gets a starting
    // state. After that, polls giving Home, error, error, Home post Home, none, Home.
    if (!previous || *previous != chosen) {
      if (!messages.send(message::NetworkChanged{chosen})) return;
      previous = chosen;
    }
    nap_for(kNetworkPoll, *stop);
  }
}

// For 5 s and 7 ns after 1970 the result is 7 XOR 5, which is 2.
std::uint32_t first_invite_id(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  // The nanoseconds stay below 1,000,000,000 and fit into 32 bits; the cast of the seconds drops
  // the higher bits.
  return static_cast<std::uint32_t>(nanos) ^ static_cast<std::uint32_t>(seconds.count());
}

}  // namespace host_app::app
