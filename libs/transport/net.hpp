#pragma once
// IP and socket addresses, IPv4 and IPv6, as plain values.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace transport::net {

class IpAddr {
 public:
  // 0.0.0.0.
  IpAddr() = default;
  static IpAddr v4(std::array<std::uint8_t, 4> bytes);
  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return v4(std::array<std::uint8_t, 4>{a, b, c, d});
  }
  static IpAddr v6(std::array<std::uint8_t, 16> bytes);
  // Dotted IPv4 or textual IPv6 (no brackets, no zone).
  static std::optional<IpAddr> parse(std::string_view text);

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const std::uint8_t> bytes() const;
  // ::ffff:a.b.c.d becomes a.b.c.d; every other address stays as it is.
  IpAddr to_canonical() const;

  std::string to_string() const;
  bool operator==(const IpAddr&) const = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first four
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  // The IPv6 zone (interface index) of a link-local address; 0 otherwise.
  std::uint32_t scope_id = 0;

  // "a.b.c.d:port" or "[v6]:port".
  static std::optional<SocketAddr> parse(std::string_view text);
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* address, socklen_t length);
  // Fills out and gives the length to pass with it.
  socklen_t to_sockaddr(sockaddr_storage& out) const;
  int family() const { return ip.is_v4() ? AF_INET : AF_INET6; }

  std::string to_string() const;
  bool operator==(const SocketAddr&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const IpAddr& ip) {
  return out << ip.to_string();
}
inline std::ostream& operator<<(std::ostream& out, const SocketAddr& a) {
  return out << a.to_string();
}

}  // namespace transport::net
