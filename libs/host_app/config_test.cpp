/*
 * Pins the defaults that the service starts from and the value semantics its threads rely on. One
 * test builds a configuration around known discovery and security values and compares the rest
 * with literal numbers, so a changed default has to be changed here too. The others check that
 * copying a configuration shares its pointer members, and that two networks compare equal only
 * when name, preference and category all match.
 */
#include "host_app/config.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "base/log.hpp"
#include "host_core/testing/platform.hpp"

namespace host_app::app {
namespace {

using namespace std::chrono_literals;
using transport::net::IpAddr;
using transport::net::SocketAddr;

// Opens a host security state over a fresh in-memory keychain item, so each call gives a state of
// its own; a test that compares pointers has to keep the one it passed in.
std::shared_ptr<host_core::pairing::HostSecurity> security() {
  auto opened =
      host_core::testing::open_host_security(host_core::pairing::HostLabel{"studio", 42},
                                             std::make_shared<host_core::testing::KeychainItem>(), base::discard_log());
  EXPECT_TRUE(opened.ok());
  return std::move(opened).value();
}

TEST(ConfigTest, DefaultsAroundTheGivenDiscoveryAndSecurity) {
  host_core::server::DiscoveryConfig discovery;
  discovery.host_name = "studio";
  discovery.host_id = 0x1234;
  const auto shared = security();
  const HostAppConfig config = HostAppConfig::create(discovery, shared);

  EXPECT_EQ(config.discovery.host_name, "studio");
  EXPECT_EQ(config.discovery.host_id, 0x1234u);
  // Port 47802 comes from DiscoveryConfig's own default, since the test sets only the name and the
  // id; create passes it through untouched.
  EXPECT_EQ(config.discovery.address, (SocketAddr{IpAddr(), 47802}));
  EXPECT_EQ(config.firewall_hint, "Check that the firewall allows KIVORA on this network.");
  EXPECT_EQ(config.usb_hint, "Unlock the device and accept the USB prompt on it.");
  EXPECT_EQ(config.search_targets, std::nullopt);
  EXPECT_EQ(config.settings_path, std::nullopt);
  EXPECT_EQ(config.search_interval, 2s);
  EXPECT_EQ(config.search_window, 1s);
  // The field counts milliseconds, and chrono converts before comparing, so 3000 ms equals 3 s.
  EXPECT_EQ(config.invite_wait, 3s);
  EXPECT_EQ(config.control_listen, SocketAddr::parse("0.0.0.0:47800"));
  EXPECT_EQ(config.stream_listen, SocketAddr::parse("127.0.0.1:47801"));
  EXPECT_EQ(config.invite_port, 47803);
  EXPECT_TRUE(config.usb_streams);
  EXPECT_TRUE(config.discovery_responder);
  EXPECT_EQ(config.security, shared);
  EXPECT_EQ(config.network_source, nullptr);
  EXPECT_EQ(config.service_discovery, nullptr);
  EXPECT_EQ(config.cable_bindings, nullptr);

  ASSERT_TRUE(config.usbmux.has_value());
  EXPECT_EQ(config.usbmux->service, usbmux::socket::ServiceAddress::unix_path("/var/run/usbmuxd"));
  EXPECT_EQ(config.usbmux->device_port, 47804);
  EXPECT_EQ(config.usbmux->connect_window, 20s);
  EXPECT_EQ(config.usbmux->connect_retry, 1s);
  EXPECT_EQ(config.usbmux->service_timeout, 3s);

  // The literal values catch two durations swapped in session_timeouts; the next check keeps the
  // defaults of SessionTimeouts equal to the ones here.
  EXPECT_EQ(config.session_timeouts(), (session::SessionTimeouts{15s, 20s, 300s, 15s, 75s}));
  EXPECT_EQ(config.session_timeouts(), session::SessionTimeouts{});
}

TEST(ConfigTest, CopiesShareTheSharedMembers) {
  HostAppConfig config = HostAppConfig::create({}, security());
  std::vector<std::string> bindings = {"USB\\VID_18D1\\SER1"};
  // The lambda captures the vector by reference, so a name added after the copy was made must
  // still show through the copy's pointer.
  config.cable_bindings = std::make_shared<const CableBindings>([&] { return bindings; });
  const HostAppConfig copy = config;
  EXPECT_EQ(copy.security, config.security);
  EXPECT_EQ(copy.cable_bindings, config.cable_bindings);
  bindings.push_back("second");
  EXPECT_EQ((*copy.cable_bindings)(), bindings);
}

TEST(NetworkTest, ConnectedNetworksEqualOnlyInEveryField) {
  using network::Category;
  using network::ConnectedNetwork;
  const ConnectedNetwork home{"Home", true, Category::Private};
  struct Case {
    const char* name;
    ConnectedNetwork other;
    bool equal;
  };
  // Each case after the first changes one field of home, so a comparison that skipped that field
  // would fail under the case's name.
  const Case kCases[] = {
      {"same", {"Home", true, Category::Private}, true},
      {"preferred differs", {"Home", false, Category::Private}, false},
      {"category differs", {"Home", true, Category::Domain}, false},
      {"name differs in case", {"home", true, Category::Private}, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(home == c.other, c.equal) << c.name;
  // Pins the numeric values at both ends, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(Category::Public), 0);
  EXPECT_EQ(static_cast<int>(Category::Domain), 2);
}

}  // namespace
}  // namespace host_app::app
