#include "host_app/search.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <thread>

#include "dns_sd/service.hpp"
#include "dns_sd/testing/child.hpp"
#include "host_app/app_state.hpp"
#include "host_app/testing/fake_device.hpp"
#include "host_app/testing/files.hpp"
#include "host_app/testing/service_kit.hpp"
#include "host_core/testing/device_session.hpp"
#include "transport/secure/pairing.hpp"
#include "usbmux/socket.hpp"
#include "usbmux/testing/fake_service.hpp"

extern char** environ;

namespace host_app::app {
namespace {

using namespace std::chrono_literals;
using dns_sd::testing::Child;
using network::Category;
using network::ConnectedNetwork;
using testing::FakeDevice;
using testing::ServiceKit;
using transport::device_discovery::DeviceAnnouncement;
using transport::net::IpAddr;
using transport::net::SocketAddr;

const IpAddr kLoopback = IpAddr::v4(127, 0, 0, 1);

HostAppConfig search_config() {
  host_core::server::DiscoveryConfig discovery;
  discovery.host_name = "Studio Mac";
  discovery.host_id = 0x5157;
  // Port 0 lets a server that binds this address get a free port from the system.
  discovery.address = SocketAddr{kLoopback, 0};
  return HostAppConfig::create(std::move(discovery), nullptr);
}

// The next message of type T from `inbox`, the others skipped.
template <class T>
std::optional<T> next(MessageReceiver& inbox, std::chrono::milliseconds timeout = 20s) {
  // Skipped messages are consumed, so a test must ask for messages in the order in which they are
  // posted. None means that the time ran out or the channel closed.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // Short waits let the deadline be checked again even when nothing arrives.
    auto got = inbox.recv(50ms);
    if (std::holds_alternative<base::Closed>(got)) return std::nullopt;
    if (auto* message = std::get_if<Message>(&got)) {
      if (auto* wanted = std::get_if<T>(message)) return std::move(*wanted);
    }
  }
  return std::nullopt;
}

TEST(SearchTest, EachRoundPostsWhatAnsweredAndAWakeUpStartsTheNextAtOnce) {
  FakeDevice pad;
  const DeviceAnnouncement announced{0x77, 640, 400, 60'000, 90, "Test Pad", "Tab 9"};
  pad.announce({announced});
  HostAppConfig config = search_config();
  // A fixed target keeps the queries on the fake device and off the real network.
  config.search_targets = std::vector<SocketAddr>{pad.address()};
  config.search_interval = std::chrono::seconds(3600);  // only a wake-up starts the next round

  auto [tx, rx] = base::channel<Message>();
  auto [wake_tx, wake_rx] = base::channel<std::monostate>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The receiver sits behind a shared_ptr because a lambda's captures are const in its body: the
  // pointer is then const, but the receiver can still be moved out. `stop` is captured by
  // reference, so the thread must be joined before this scope ends.
  std::thread search([&, config, tx = tx, wake = std::make_shared<base::Receiver<std::monostate>>(std::move(wake_rx))] {
    run_search(config, tx, std::move(*wake), stop);
  });

  // The first round needs no wake-up.
  const auto first = next<message::NetworkDeviceSeen>(rx);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->devices.size(), 1u);
  EXPECT_EQ(first->devices[0], pad.seen(announced));

  // Nothing answers now: the round still posts, with an empty list.
  pad.announce({});
  // With an hour between rounds, a second result within the 20 s timeout can come from this
  // wake-up alone.
  ASSERT_TRUE(wake_tx.send(std::monostate{}));
  const auto second = next<message::NetworkDeviceSeen>(rx);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->devices.empty());

  // The flag is set before the wake-up, so that the search finds it set when the wake-up ends its
  // wait, and does not start another round.
  stop->store(true);
  ASSERT_TRUE(wake_tx.send(std::monostate{}));
  search.join();
}

TEST(SearchTest, ABurstOfWakesRunsOneRoundMore) {
  FakeDevice pad;
  HostAppConfig config = search_config();
  config.search_targets = std::vector<SocketAddr>{pad.address()};
  config.search_interval = std::chrono::seconds(3600);  // only a wake-up starts the next round

  auto [tx, rx] = base::channel<Message>();
  auto [wake_tx, wake_rx] = base::channel<std::monostate>();
  // Queued before the thread starts, so all five are waiting when the first round ends.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(wake_tx.send(std::monostate{}));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread search([&, config, tx = tx, wake = std::make_shared<base::Receiver<std::monostate>>(std::move(wake_rx))] {
    run_search(config, tx, std::move(*wake), stop);
  });
  ASSERT_TRUE(next<message::NetworkDeviceSeen>(rx));
  // The second round is the one the burst asked for; taking its first wake also empties the queue
  // of the other four.
  ASSERT_TRUE(next<message::NetworkDeviceSeen>(rx));
  stop->store(true);
  ASSERT_TRUE(wake_tx.send(std::monostate{}));
  search.join();

  // The thread is joined, so nothing more can arrive and this loop counts every round left over.
  int later = 0;
  while (auto m = rx.try_recv()) later += std::holds_alternative<message::NetworkDeviceSeen>(*m) ? 1 : 0;
  EXPECT_EQ(later, 0) << "the five wakes asked for one round together";
}

TEST(SearchTest, BrowsedAddressesAreAddedOnceInHostOrder) {
  const SocketAddr target{kLoopback, 47803};
  const std::vector<dns_sd::SocketAddressV4> browsed{
      {0x7f000001, 47803},  // the target itself
      {0x7f000002, 47803},
      {0x7f000001, 50000},
  };
  // The first browsed address equals the target and is dropped; the last has the target's host but
  // another port, and is kept. The order is the target, then the browsed addresses as they came.
  EXPECT_EQ(with_browsed({target}, browsed),
            (std::vector<SocketAddr>{target, {IpAddr::v4(127, 0, 0, 2), 47803}, {kLoopback, 50000}}));
}

TEST(CableListingTest, WatcherDevicesBecomeListings) {
  // Serial and instance are filled in here, to show that they reach the listing.
  const usb_host::usb::UsbDevice phone{usb_host::watch::DeviceStatus::problem("stalled"), "18d1:4ee7@1:[2]", "Pixel",
                                       "usb Pixel (18d1:4ee7, bus 1 port [2])", "ABC", "USB\\1", false};
  EXPECT_EQ(listing_of(phone), (devices::UsbListing{phone.status, phone.id, "Pixel", phone.text, "ABC", "USB\\1"}));

  // Without a note the device counts as ready, and the fields that usbmux does not supply stay
  // empty.
  usbmux::watcher::UsbmuxDevice pad{"usbmux:0001", "iPad", "usbmux 0001", std::nullopt};
  EXPECT_EQ(listing_of(pad), (devices::UsbListing{usb_host::watch::DeviceStatus::ready(), "usbmux:0001", "iPad",
                                                  "usbmux 0001", std::nullopt, std::nullopt}));
  // The same device with a note becomes a problem that carries the note as its text.
  pad.note = "KIVORA is not open on the device";
  EXPECT_EQ(listing_of(pad).status, usb_host::watch::DeviceStatus::problem("KIVORA is not open on the device"));
}

TEST(NetworkWatchTest, TheChosenNetworkIsTheFirstPublicOneAmongThePreferred) {
  const ConnectedNetwork home{"Home", false, Category::Private};
  const ConnectedNetwork cafe{"Cafe", false, Category::Public};
  const ConnectedNetwork office{"Office", true, Category::Domain};
  const ConnectedNetwork hotspot{"Hotspot", true, Category::Public};
  struct Case {
    const char* shows;
    std::vector<ConnectedNetwork> networks;
    std::optional<ConnectedNetwork> chosen;
  };
  // The rows build on each other: a public network wins over an earlier private one, a preferred
  // one shuts out a public one that is not preferred, and among the preferred the public one wins
  // again.
  const Case kCases[] = {
      {"nothing connected", {}, std::nullopt},
      {"a public one first", {home, cafe}, cafe},
      {"none public: the first", {home, office}, office},
      {"only the preferred count", {cafe, office}, office},
      {"the public one among the preferred", {cafe, office, hotspot}, hotspot},
  };
  // The row's description is printed on a failure, to tell which case broke.
  for (const auto& c : kCases) EXPECT_EQ(chosen_network(c.networks), c.chosen) << c.shows;
}

// A monitor that answers from a script and then repeats its last answer.
class ScriptedSource final : public network::NetworkSource {
 public:
  using Answer = base::Result<std::vector<ConnectedNetwork>, std::string>;
  // The script must hold at least one answer, since connected() reads the front without a check.
  explicit ScriptedSource(std::deque<Answer> answers) : answers_(std::move(answers)) {}

  base::Result<std::unique_ptr<network::NetworkMonitor>, std::string> monitor() override {
    // Each monitor gets its own copy of the script and so starts from the first answer.
    return std::unique_ptr<network::NetworkMonitor>(std::make_unique<Monitor>(answers_));
  }

 private:
  class Monitor final : public network::NetworkMonitor {
   public:
    explicit Monitor(std::deque<Answer> answers) : answers_(std::move(answers)) {}
    Answer connected() override {
      Answer answer = answers_.front();
      // The last answer is kept, so the watch can poll beyond the end of the script.
      if (answers_.size() > 1) answers_.pop_front();
      return answer;
    }

   private:
    std::deque<Answer> answers_;
  };
  std::deque<Answer> answers_;
};

TEST(NetworkWatchTest, AFailingMonitorLogsOnceAndTheSameNetworkIsPostedOnce) {
  const ConnectedNetwork home{"Home", true, Category::Private};
  using Answer = ScriptedSource::Answer;
  // Two failures in a row test that a run is logged once; the Home after them must be posted
  // again, because the failure had changed the network to none.
  auto source = std::make_shared<ScriptedSource>(std::deque<Answer>{
      Answer(std::vector<ConnectedNetwork>{home}), Answer(base::Err{std::string("no adapter")}),
      Answer(base::Err{std::string("no adapter")}), Answer(std::vector<ConnectedNetwork>{home}),
      Answer(std::vector<ConnectedNetwork>{home})});
  auto [tx, rx] = base::channel<Message>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread watch([&, tx = tx] { run_network_watch(source, tx, stop); });

  std::vector<std::string> posted;
  // Polls are 3 s apart and the fourth entry comes with the fourth poll, about 9 s in; the rest is
  // slack for a slow machine.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (posted.size() < 4 && std::chrono::steady_clock::now() < until) {
    auto got = rx.recv(50ms);
    auto* message = std::get_if<Message>(&got);
    if (!message) continue;
    if (auto* changed = std::get_if<message::NetworkChanged>(message)) {
      // Log lines and network names go into one list, so the comparison also checks their order.
      posted.push_back(changed->network ? changed->network->name : "none");
    } else if (auto* log = std::get_if<message::Log>(message)) {
      posted.push_back(log->line);
    }
  }
  // The first failed poll gives two entries, the log line and then the change to none; the second
  // gives neither.
  EXPECT_EQ(posted, (std::vector<std::string>{"Home", "network: no adapter", "none", "Home"}));
  stop->store(true);
  // Once joined, the watch can post nothing more, so the check below sees the final state of the
  // channel.
  watch.join();
  EXPECT_FALSE(rx.try_recv()) << "the repeated network is not posted again";
}

TEST(FirstInviteIdTest, MixesTheSubSecondNanosecondsIntoTheSeconds) {
  using std::chrono::system_clock;
  const auto at = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(5s + 7ns));
  // On a coarser clock the casts would cut off the 7 ns and the 1 ns, and the expected values
  // would not hold.
  static_assert(std::is_same_v<system_clock::period, std::nano>, "the clock keeps nanoseconds here");
  EXPECT_EQ(first_invite_id(at), 7u ^ 5u);
  // 0x1'0000'0003 seconds needs 33 bits; the low 32 are 3, so the expected number is 1 XOR 3,
  // which is 2. In nanoseconds the time still fits into a signed 64-bit count.
  const auto later = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(0x1'0000'0003s + 1ns));
  EXPECT_EQ(first_invite_id(later), 1u ^ 3u) << "only the low 32 bits of the seconds";
  EXPECT_EQ(first_invite_id(system_clock::time_point(-1s)), 0u);
}

// ---- cables, over the whole service ----

TEST(ServiceCableTest, AnAttachedIpadIsListedDialedAndStreamsOnLinkUsb) {
  // Brings the socket of a dialed connection from the fake service's handler to the test, which
  // then plays the device on it.
  auto [to_test, from_service] = base::channel<base::UniqueFd>();
  // The handler serves both kinds of connection: one that listens for devices and one that becomes
  // the stream to a device.
  usbmux::testing::FakeService usbmuxd([sender = to_test](usbmux::testing::FakeConnection& c) {
    auto request = c.read_request();
    if (!request) return;
    const std::string type = usbmux::testing::FakeConnection::type_of(*request);
    if (type == "Listen") {
      // The attached device is reported right after the reply, so no separate plugging step is
      // needed.
      c.send(usbmux::testing::concat(
          {usbmux::testing::result_message(0, 1), usbmux::testing::attached_message(7, "00008030-0011", 4779)}));
      c.hold();
    } else if (type == "Connect") {
      // From here the socket is the app's on the device.
      c.send(usbmux::testing::result_message(0, 2));
      (void)sender.send(c.release());
    }
  });
  ServiceKit kit;
  auto service = kit.start([&](HostAppConfig& config) {
    usbmux::watcher::UsbmuxConfig settings;
    // The watcher is pointed at the fake's socket, not at the system's own usbmux service.
    settings.service = usbmux::socket::ServiceAddress::unix_path(usbmuxd.path());
    config.usbmux = settings;
  });
  ASSERT_TRUE(service.ok()) << service.error().text();
  // The watcher's device id, usbmux: and the serial from the attached message, behind the prefix
  // for connecting over a cable.
  const std::string id = "connect:usb:usbmux:00008030-0011";
  // The listing arrives through the watcher's thread and the control loop, so the test waits for
  // the state to show it before connecting.
  ASSERT_TRUE(kit.wait_for_state([&](const view::AppState& s) {
    return std::any_of(s.devices.begin(), s.devices.end(), [&](const auto& d) { return d.id == id; });
  }));

  // Pairing starts before the connection, because the device side needs the shown code for its
  // introduction below.
  service->pair_new_device();
  const auto shown = kit.wait_for_state([](const view::AppState& s) { return s.pairing.has_value(); });
  ASSERT_TRUE(shown);
  const auto code = transport::secure::pairing::PairingCode::parse(shown->pairing->code);
  ASSERT_TRUE(code);
  ASSERT_TRUE(service->connect(id));
  // The fake releases a socket on a Connect request alone, so its arrival shows that the watcher
  // dialed.
  auto got = from_service.recv(20s);
  auto* fd = std::get_if<base::UniqueFd>(&got);
  ASSERT_NE(fd, nullptr) << "the watcher did not dial the device";
  auto stream = transport::stream::BoxedStream::create(usbmux::socket::Socket(usbmux::socket::Socket::Kind::Unix, std::move(*fd)));
  ASSERT_TRUE(stream.ok());
  auto dial = host_core::testing::dial_cable(std::move(stream).value());
  ASSERT_TRUE(dial.ok()) << dial.error();
  // The introduction holds a pointer to `code`, which must therefore live as long as it is used.
  const host_core::testing::DeviceIntro intro{11, "Cable Pad", protocol::auth::PairingMethod::Code, false, &*code};
  auto session = host_core::testing::DeviceSession::start(std::move(dial).value(),
                                                          transport::secure::keys::Identity::generate(), intro,
                                                          host_core::testing::small_hello());
  ASSERT_TRUE(session.ok()) << session.error();
  // The device side has to be pumped for the session to get on, so the state is looked at with a
  // zero timeout between steps; a blocking wait here would hold up both ends.
  ASSERT_TRUE(session->pump_until(
      [&] {
        return kit.wait_for_state(
                      [](const view::AppState& s) { return s.session.state == "streaming" && s.session.link == "usb"; },
                      0ms)
            .has_value();
      },
      30s));
}

TEST(ServiceCableTest, AnAccessoryCablePhoneIsListedAndSwitchedOnRequest) {
  ServiceKit kit;
  auto service = kit.start();
  ASSERT_TRUE(service.ok()) << service.error().text();
  // The port path {2} returns in the id below as [2], after the bus number 1.
  auto phone = kit.bus->plug_phone("ABC123", {2});
  const std::string id = "connect:usb:18d1:4ee7@1:[2]";
  ASSERT_TRUE(kit.wait_for_state([&](const view::AppState& s) {
    return std::any_of(s.devices.begin(), s.devices.end(), [&](const auto& d) { return d.id == id && d.can_connect; });
  }));
  // Checked before connecting: listing a phone must not send it any control request, since the
  // switch waits for the user.
  EXPECT_TRUE(kit.bus->controls(phone).empty());
  ASSERT_TRUE(service->connect(id));
  // The switch to accessory mode: the phone comes back as an accessory.
  ASSERT_TRUE(kit.wait_for_log("asked to switch to accessory mode")) << kit.log();
  // The fake bus has now recorded requests for the phone, so the log line stands for real traffic.
  EXPECT_FALSE(kit.bus->controls(phone).empty());
}

// ---- advertising, in the private network of the Avahi harness ----

bool in_harness() { return std::getenv("SIDEWELL_AVAHI_HARNESS") != nullptr; }

TEST(RealDaemonServiceTest, TheHostIsAdvertisedAndADevicePublishedOnLoopbackIsListed) {
  // Skipped rather than failed, so the suite also passes on machines without the harness.
  if (!in_harness()) GTEST_SKIP() << "needs the private Avahi daemon of scripts/with-avahi";
  FakeDevice pad;
  pad.announce({{0x99, 640, 400, 60'000, std::nullopt, "Avahi Pad", "Tab 9"}});
  // Publishes the fake device's port under the service type that the search browses for.
  Child published({"avahi-publish", "-s", "Avahi Pad", "_sw-device._udp", std::to_string(pad.address().port)});
  ASSERT_TRUE(published.started());

  ServiceKit kit;
  auto service = kit.start([](HostAppConfig& config) {
    // Only loopback exists here; 0.0.0.0 makes the host announceable.
    config.control_listen = SocketAddr{IpAddr::v4(0, 0, 0, 0), 0};
    config.discovery.address = SocketAddr{IpAddr::v4(0, 0, 0, 0), 0};
    // Turns on both directions at once: the host's advertisement and the browsing for devices.
    config.service_discovery = dns_sd::system();
  });
  ASSERT_TRUE(service.ok()) << service.error().text();
  EXPECT_TRUE(kit.wait_for_log("host: advertising ")) << kit.log();
  EXPECT_NE(kit.log().find("._sidewell._udp.local on UDP "), std::string::npos) << kit.log();
  // The id 0x99 comes from the fake's reply to a query, not from the published record. Its
  // appearance in the list thus covers the whole path: browsed address, added target, query,
  // answer.
  const std::string id = view::connect_id(devices::DeviceKey::network(0x99));
  EXPECT_TRUE(kit.wait_for_state(
      [&](const view::AppState& s) {
        return std::any_of(s.devices.begin(), s.devices.end(), [&](const auto& d) { return d.id == id; });
      },
      60s));
}

// A DNS-SD service that records what it is asked to advertise.
class RecordingDiscovery final : public dns_sd::ServiceDiscovery {
 public:
  enum class Outcome { Confirmed, Unconfirmed, Fails };
  explicit RecordingDiscovery(Outcome outcome) : outcome_(outcome) {}

  dns_sd::Result<std::unique_ptr<dns_sd::Registration>> advertise(const dns_sd::Advertisement& ad) override {
    // Recorded before the outcome is chosen, so a refused advertisement can be checked too.
    advertised.push_back(ad);
    if (outcome_ == Outcome::Fails) return base::Err{dns_sd::DnsSdError::other("the daemon is not running")};
    return std::unique_ptr<dns_sd::Registration>(std::make_unique<Registration>(outcome_ == Outcome::Confirmed));
  }
  // Browsing finds nothing, as this fake serves the advertising test alone.
  dns_sd::Result<std::vector<dns_sd::FoundService>> browse(std::string_view, std::chrono::milliseconds) override {
    return std::vector<dns_sd::FoundService>{};
  }
  std::vector<dns_sd::Advertisement> advertised;

 private:
  class Registration final : public dns_sd::Registration {
   public:
    explicit Registration(bool confirmed) : confirmed_(confirmed) {}
    bool confirmed() const override { return confirmed_; }

   private:
    bool confirmed_;
  };
  Outcome outcome_;
};

TEST(RealDaemonAdvertiseTest, TheOutcomeIsLoggedAndNothingIsAdvertisedWithoutAnAnnouncement) {
  if (!in_harness()) GTEST_SKIP() << "listens on 0.0.0.0: needs the private network of scripts/with-avahi";
  using Outcome = RecordingDiscovery::Outcome;
  // Each row pairs a server setup with the outcome the fake reports and the start of the log line
  // expected.
  struct Case {
    const char* shows;
    Outcome outcome;
    std::optional<IpAddr> control;  // the control listener's address
    bool responder;
    const char* line;  // none: nothing is logged or advertised
  };
  const IpAddr any = IpAddr::v4(0, 0, 0, 0);
  const Case kCases[] = {
      {"confirmed", Outcome::Confirmed, any, true, "host: advertising Studio Mac._sidewell._udp.local on UDP "},
      {"not confirmed yet", Outcome::Unconfirmed, any, true,
       "host: Bonjour advertisement of Studio Mac._sidewell._udp.local on UDP "},
      {"refused", Outcome::Fails, any, true, "host: not advertised over Bonjour: the daemon is not running"},
      {"nothing on 0.0.0.0", Outcome::Confirmed, kLoopback, true, nullptr},
      {"no responder", Outcome::Confirmed, any, false, nullptr},
  };
  for (const auto& c : kCases) {
    HostAppConfig config = search_config();
    config.discovery.address = SocketAddr{any, 0};
    host_core::server::ServerConfig settings;
    // Without this the server has no discovery responder, and advertise_host must return before
    // asking the service.
    if (c.responder) settings.discovery = config.discovery;
    // The control address decides whether there is anything to announce: the row with the loopback
    // address expects nothing.
    settings.network_addr = SocketAddr{*c.control, 0};
    auto server = host_core::server::Server::bind(settings, testing::memory_security({"Studio Mac", 1}, [] {
                                                    return host_core::pairing::Instant(1s);
                                                  }));
    ASSERT_TRUE(server.ok()) << c.shows;
    RecordingDiscovery discovery(c.outcome);
    std::vector<std::string> lines;
    auto registration = advertise_host(discovery, config, *server, [&](std::string_view l) { lines.emplace_back(l); });
    // A quiet row checks all three effects: no registration, no log line and no request to the
    // service.
    if (!c.line) {
      EXPECT_FALSE(registration) << c.shows;
      EXPECT_TRUE(lines.empty()) << c.shows;
      EXPECT_TRUE(discovery.advertised.empty()) << c.shows;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.shows;
    // The expected text ends before the port where there is one, because the system picks a
    // different port for each server.
    EXPECT_TRUE(lines[0].starts_with(c.line)) << c.shows << ": " << lines[0];
    // The unconfirmed row expects a registration as well; a refusal alone gives none.
    EXPECT_EQ(registration != nullptr, c.outcome != Outcome::Fails) << c.shows;
    ASSERT_EQ(discovery.advertised.size(), 1u);
    // The configured port is 0, so a match shows that the port was read from the running
    // responder.
    EXPECT_EQ(discovery.advertised[0].port, server->discovery_addr()->port) << c.shows;
    EXPECT_EQ(discovery.advertised[0].service_type, "_sidewell._udp");
  }
}

}  // namespace
}  // namespace host_app::app
