/*
 * Converts addresses between text, plain value types and the sockaddr structures of the socket
 * API. SocketAddr::parse splits host from port and leaves the host to IpAddr::parse, which takes
 * numeric addresses only, so no name is looked up. Ports are held in host byte order and address
 * bytes in network order, so only ports are swapped on the way to or from a sockaddr. Text that
 * does not parse and unsupported families come back as nullopt.
 */
#include "transport/net.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace transport::net {

// The last twelve bytes stay zero. The defaulted operator== compares the whole array, so anything
// left there would make equal IPv4 addresses differ.
IpAddr IpAddr::v4(std::array<std::uint8_t, 4> bytes) {
  IpAddr ip;
  std::memcpy(ip.bytes_.data(), bytes.data(), 4);
  return ip;
}

IpAddr IpAddr::v6(std::array<std::uint8_t, 16> bytes) {
  IpAddr ip;
  ip.v6_ = true;
  ip.bytes_ = bytes;
  return ip;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) return v4({buf[0], buf[1], buf[2], buf[3]});
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return v6(buf);
  return std::nullopt;
}

std::span<const std::uint8_t> IpAddr::bytes() const {
  return std::span<const std::uint8_t>(bytes_.data(), v6_ ? 16 : 4);
}

IpAddr IpAddr::to_canonical() const {
  if (!v6_) return *this;
  for (int i = 0; i < 10; ++i)
    if (bytes_[i] != 0) return *this;
  if (bytes_[10] != 0xff || bytes_[11] != 0xff) return *this;
  return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    // For "[::1]:9", close is 4, so the host is the three characters from index 1 and the port
    // starts at index 6.
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    // An unbracketed "::1:5" does not show where the address ends, so a second colon is refused.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars reports 65536 as out of range, but merely stops at the x of "80x"; the end test
  // catches that.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
    return std::nullopt;
  auto ip = IpAddr::parse(host);
  if (!ip) return std::nullopt;
  return SocketAddr{*ip, port, 0};
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* address, socklen_t length) {
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    // Copying into a local avoids reading through a pointer that may not be aligned for
    // sockaddr_in.
    std::memcpy(&in, address, sizeof in);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return SocketAddr{IpAddr::v4(b), ntohs(in.sin_port), 0};
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return SocketAddr{IpAddr::v6(b), ntohs(in6.sin6_port), in6.sin6_scope_id};
  }
  return std::nullopt;
}

socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (ip.is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, ip.bytes().data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  in6.sin6_scope_id = scope_id;
  std::memcpy(&in6.sin6_addr, ip.bytes().data(), 16);
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

std::string SocketAddr::to_string() const {
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

}  // namespace transport::net
