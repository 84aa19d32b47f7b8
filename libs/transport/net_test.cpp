/*
 * Checks the conversion of IPv4-mapped addresses and the round trips of SocketAddr through text
 * and through sockaddr.
 */
#include "transport/net.hpp"

#include <gtest/gtest.h>

namespace transport::net {
namespace {

TEST(IpAddr, OnlyIpv4MappedAddressesBecomeIpv4) {
  struct Case {
    const char* given;
    const char* canonical;
    bool v4;
  };
  // The fe80 case does have 0xffff in bytes 10 and 11, but its non-zero prefix must keep it IPv6.
  const Case kCases[] = {
      {"::ffff:192.168.1.20", "192.168.1.20", true},
      {"192.168.1.20", "192.168.1.20", true},
      {"::1", "::1", false},
      {"::192.168.1.20", "::192.168.1.20", false},  // IPv4-compatible, not mapped
      {"fe80::ffff:c0a8:114", "fe80::ffff:c0a8:114", false},
  };
  for (const auto& c : kCases) {
    const auto canonical = IpAddr::parse(c.given)->to_canonical();
    EXPECT_EQ(canonical.to_string(), c.canonical) << c.given;
    EXPECT_EQ(canonical.is_v4(), c.v4) << c.given;
  }
  // Equality does not canonicalise: the mapped and the plain form differ until to_canonical is
  // called.
  EXPECT_NE(*IpAddr::parse("::ffff:192.168.1.20"), *IpAddr::parse("192.168.1.20"));
}

TEST(SocketAddr, ParsesAndPrintsBothFamilies) {
  for (const char* text : {"127.0.0.1:0", "10.1.2.3:47800", "[::1]:9", "[fe80::1]:65535"}) {
    const auto parsed = SocketAddr::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->to_string(), text);
    sockaddr_storage storage{};
    const socklen_t length = parsed->to_sockaddr(storage);
    EXPECT_EQ(SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length), parsed) << text;
  }
  // In order: no port, a port above 65535, IPv6 without brackets, no colon after the bracket, a
  // host name, an empty port.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:65536", "::1:5", "[::1]5", "host:80", "1.2.3.4:"})
    EXPECT_FALSE(SocketAddr::parse(bad).has_value()) << bad;
}

}  // namespace
}  // namespace transport::net
