// The program from outside: started on system-chosen ports, it answers a LAN
// discovery query on loopback, pairs a device with the code it prints,
// streams to it, writes the report and stops cleanly on SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "host_core/testing/device_session.hpp"
#include "tools/testing/program.hpp"
#include "transport/testing/socket_pair.hpp"
#include "transport/secure/pairing.hpp"
#include "transport/testing/discovery_device.hpp"
#include "transport/udp.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using transport::net::IpAddr;
using transport::net::SocketAddr;

// The program with its standard output and its log (standard error).
class Program : public tools::testing::Program {
 public:
  explicit Program(std::vector<std::string> args) : tools::testing::Program(SIDEWELL_TEST_HOST, std::move(args)) {}
};

// The port of a banner line such as "  network   0.0.0.0:40123 (...)".
std::optional<std::uint16_t> port_of(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  const auto colon = line->find(':');
  const auto space = line->find(' ', colon);
  if (colon == std::string::npos || space == std::string::npos) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoul(line->substr(colon + 1, space - colon - 1)));
}

std::filesystem::path temp_folder(std::string_view name) {
  auto path = std::filesystem::path(::testing::TempDir()) / fmt::format("{}-{}", name, ::getpid());
  std::filesystem::remove_all(path);
  return path;
}

TEST(SidewellTestHost, AnswersDiscoveryServesADeviceAndStopsOnSigterm) {
  if (std::getenv("SIDEWELL_NO_PRIVATE_NETWORK") != nullptr)
    GTEST_SKIP() << "needs a private network namespace (unshare -n), which this machine does not permit";
  const auto metrics = temp_folder("test-host-metrics");
  Program program({"--port-base", "0", "--max-devices", "2", "--metrics-dir", metrics.string()});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.line_starting("sidewell-test-host: serving", 20s).has_value());
  const auto network = port_of(program.line_starting("  network ", 1s));
  const auto stream = port_of(program.line_starting("  stream ", 1s));
  const auto discovery = port_of(program.line_starting("  discovery ", 1s));
  ASSERT_TRUE(network && stream && discovery);

  // A LAN discovery query, on loopback.
  auto socket = transport::udp::UdpSocket::bind(SocketAddr{IpAddr::v4(127, 0, 0, 1), 0});
  ASSERT_TRUE(socket.ok());
  ASSERT_TRUE(socket->set_read_timeout(200ms).ok());
  const std::string_view query = "SWDQ\x00\x06"sv;
  std::optional<transport::discovery::HostAnnouncement> announced;
  for (int attempt = 0; attempt < 25 && !announced; ++attempt) {
    const base::ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(query.data()), query.size());
    ASSERT_TRUE(socket->send_to(bytes, SocketAddr{IpAddr::v4(127, 0, 0, 1), *discovery}).ok());
    std::uint8_t reply[1500];
    auto got = socket->recv_from(reply);
    if (!got.ok()) continue;
    auto decoded = transport::testing::decode_reply(base::ByteSpan(reply, got->first));
    if (decoded.ok()) announced = *decoded;
  }
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ(announced->control_port, *network);
  EXPECT_EQ(announced->stream_port, 0);  // the stream listener is on 127.0.0.1, not announced

  // A new device pairs with the code the program printed, then streams.
  const SocketAddr host{IpAddr::v4(127, 0, 0, 1), *network};
  const auto identity = transport::secure::keys::Identity::generate();
  auto first = host_core::testing::dial_network(host);
  ASSERT_TRUE(first.ok()) << first.error();
  auto refused = host_core::testing::DeviceSession::start(std::move(first).value(), identity, {5, "Term Pad"},
                                                          host_core::testing::small_hello());
  ASSERT_FALSE(refused.ok());
  const auto shown = program.line_starting("pairing: code ", 5s);
  ASSERT_TRUE(shown.has_value());
  const auto code = transport::secure::pairing::PairingCode::parse(shown->substr(14, 7));
  ASSERT_TRUE(code.has_value()) << *shown;

  auto second = host_core::testing::dial_network(host);
  ASSERT_TRUE(second.ok()) << second.error();
  const host_core::testing::DeviceIntro intro{5, "Term Pad", protocol::auth::PairingMethod::Code, false, &*code};
  auto session =
      host_core::testing::DeviceSession::start(std::move(second).value(), identity, intro, host_core::testing::small_hello());
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_TRUE(program.line_starting("pairing: paired with Term Pad", 5s).has_value());
  ASSERT_TRUE(session->pump_until([&] { return session->video().frames().size() >= 60; }, 20s));
  EXPECT_TRUE(session->video().frames().front().keyframe);
  ASSERT_TRUE(session->send(protocol::control::Goodbye{protocol::control::GoodbyeReason::Stopped}).ok());
  const auto report = metrics / fmt::format("host-{}.json", session->accept().session_id);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(std::filesystem::exists(report));

  // A device silent in its handshake does not hold the program up. It comes
  // from an address of its own: lines of one kind from one address are
  // written once a minute, and its connection must be seen to be accepted.
  auto lingering = transport::testing::connect_from(IpAddr::v4(127, 0, 0, 2), host);
  ASSERT_TRUE(lingering.ok()) << lingering.error().text;
  ASSERT_TRUE(program.log_holding("session: 127.0.0.2:", 5s));
  // Serving ends at the signal; had it waited for the handshake, its
  // time-out would have been logged before the program ended.
  const auto exit_code = program.stop(SIGTERM, 30s);
  ASSERT_TRUE(exit_code.has_value()) << "still running 30 s after SIGTERM";
  EXPECT_EQ(*exit_code, 0);
  const auto waited = program.log_holding("did not finish the secure handshake in time", 5s);
  EXPECT_FALSE(waited.has_value()) << *waited;
  std::filesystem::remove_all(metrics);
}

TEST(SidewellTestHost, RefusesBadArgumentsWithUsage) {
  struct Case {
    const char* shows;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {"an unknown argument", {"--frobnicate"}},
      {"a port base past the last three ports", {"--port-base", "65534"}},
      {"a port base that is not a number", {"--port-base", "47k"}},
      {"no devices at all", {"--max-devices", "0"}},
      {"a missing value", {"--metrics-dir"}},
  };
  for (const auto& c : kCases) {
    Program program(c.args);
    ASSERT_TRUE(program.started()) << c.shows;
    const auto exit_code = program.stop(0, 10s);
    ASSERT_TRUE(exit_code.has_value()) << c.shows;
    EXPECT_EQ(*exit_code, 2) << c.shows;
  }
}

}  // namespace
