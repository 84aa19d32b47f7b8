#include "transport/udp.hpp"

#include <gtest/gtest.h>

#include <array>

namespace transport::udp {
namespace {

using namespace std::chrono_literals;
using Kind = TransportError::Kind;

net::SocketAddr addr(const char* text) {
  return *net::SocketAddr::parse(text);
}
net::IpAddr ip(const char* text) {
  return *net::IpAddr::parse(text);
}

// The host's channel for a client at 127.0.0.1, and two device sockets: one
// at the client's IP, one at another IP of the loopback network.
struct Fixture {
  std::unique_ptr<UdpChannel> host;
  net::SocketAddr host_addr;
  UdpSocket device;
  UdpSocket stranger;
};

Fixture make(const char* client_ip = "127.0.0.1") {
  auto host = UdpChannel::bind_host(addr("127.0.0.1:0"), ip(client_ip)).value();
  const auto host_addr = host->local_addr().value();
  return Fixture{std::move(host), host_addr, UdpSocket::bind(addr("127.0.0.1:0")).value(),
                 UdpSocket::bind(addr("127.0.0.2:0")).value()};
}

base::Bytes bytes(std::initializer_list<std::uint8_t> b) {
  return base::Bytes(b);
}

std::optional<std::size_t> recv(UdpChannel& c, base::MutableByteSpan buffer,
                                std::chrono::microseconds timeout) {
  auto r = c.recv(buffer, timeout);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::nullopt;
}

TEST(UdpChannel, DatagramsFromAnotherIpAreNeverReturned) {
  auto f = make();
  ASSERT_TRUE(f.stranger.send_to(bytes({9, 9}), f.host_addr).ok());
  ASSERT_TRUE(f.stranger.send_to(bytes({9, 9, 9}), f.host_addr).ok());
  std::array<std::uint8_t, 1500> buffer{};
  EXPECT_EQ(recv(*f.host, buffer, 100ms), std::nullopt);

  ASSERT_TRUE(f.stranger.send_to(bytes({9}), f.host_addr).ok());
  ASSERT_TRUE(f.device.send_to(bytes({1, 2, 3}), f.host_addr).ok());
  EXPECT_EQ(recv(*f.host, buffer, 5s), 3u);  // the stranger's datagram was skipped
  EXPECT_EQ(buffer[0], 1);
  // Confirming follows the accepted datagram's sender, never the stranger.
  f.host->confirm_peer();
  ASSERT_TRUE(f.host->send(bytes({4, 5})).ok());
  auto got = f.device.recv_from(buffer);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first, 2u);
  EXPECT_EQ(got->second, f.host_addr);
}

TEST(UdpChannel, SendWaitsForAConfirmedPeer) {
  auto f = make();
  auto before = f.host->send(bytes({1}));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().text(), "no client address yet");
  f.host->confirm_peer();  // nothing accepted yet: still no peer
  EXPECT_EQ(f.host->send(bytes({1})).error().kind(), Kind::NoPeer);

  std::array<std::uint8_t, 64> buffer{};
  ASSERT_TRUE(f.device.send_to(bytes({1}), f.host_addr).ok());
  EXPECT_EQ(recv(*f.host, buffer, 5s), 1u);
  // Received but not confirmed: still no peer.
  EXPECT_EQ(f.host->send(bytes({1})).error().kind(), Kind::NoPeer);
}

TEST(UdpChannel, ALaterConfirmationMovesThePeerToAnotherPortOfTheSameIp) {
  auto f = make();
  auto second = UdpSocket::bind(addr("127.0.0.1:0")).value();
  std::array<std::uint8_t, 64> buffer{};
  ASSERT_TRUE(f.device.send_to(bytes({1}), f.host_addr).ok());
  ASSERT_EQ(recv(*f.host, buffer, 5s), 1u);
  f.host->confirm_peer();
  ASSERT_TRUE(second.send_to(bytes({2}), f.host_addr).ok());
  ASSERT_EQ(recv(*f.host, buffer, 5s), 1u);
  // Not confirmed yet: sends still go to the first port.
  ASSERT_TRUE(f.host->send(bytes({7})).ok());
  ASSERT_EQ(f.device.recv_from(buffer).value().first, 1u);
  EXPECT_EQ(buffer[0], 7);
  f.host->confirm_peer();
  ASSERT_TRUE(f.host->send(bytes({8})).ok());
  ASSERT_EQ(second.recv_from(buffer).value().first, 1u);
  EXPECT_EQ(buffer[0], 8);
}

TEST(UdpChannel, AnIpv4MappedClientIsKeptAsIpv4) {
  auto f = make("::ffff:127.0.0.1");
  EXPECT_EQ(f.host->client_ip(), net::IpAddr::v4(127, 0, 0, 1));
  std::array<std::uint8_t, 64> buffer{};
  ASSERT_TRUE(f.device.send_to(bytes({5}), f.host_addr).ok());
  EXPECT_EQ(recv(*f.host, buffer, 5s), 1u);
}

TEST(UdpChannel, TimeOutsAndShortBuffers) {
  auto f = make();
  std::array<std::uint8_t, 64> buffer{};
  // A zero time-out returns none without receiving, even with a datagram waiting.
  ASSERT_TRUE(f.device.send_to(bytes({1, 2, 3, 4}), f.host_addr).ok());
  EXPECT_EQ(recv(*f.host, buffer, 0us), std::nullopt);
  // Half a millisecond still waits (raised to 1 ms) and finds the datagram.
  std::array<std::uint8_t, 2> short_buffer{};
  std::optional<std::size_t> got;
  for (int i = 0; i < 1000 && !got; ++i) got = recv(*f.host, short_buffer, 500us);
  EXPECT_EQ(got, 2u);  // cut to the buffer
  EXPECT_EQ(short_buffer[1], 2);
}

}  // namespace
}  // namespace transport::udp
