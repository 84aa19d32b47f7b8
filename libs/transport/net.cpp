#include "transport/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace transport::net {

IoError IoError::from_errno(int code) {
  return IoError{Kind::kOs, code, std::system_category().message(code)};
}

IoError IoError::invalid_input(std::string message) {
  return IoError{Kind::kInvalidInput, 0, std::move(message)};
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes_[0] = a;
  ip.bytes_[1] = b;
  ip.bytes_[2] = c;
  ip.bytes_[3] = d;
  return ip;
}

IpAddress IpAddress::v4(std::uint32_t bits) {
  return v4(static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits));
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress ip;
  ip.v4_ = false;
  ip.bytes_ = bytes;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string s(text);
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) return v4(buf[0], buf[1], buf[2], buf[3]);
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return v6(buf);
  return std::nullopt;
}

std::uint32_t IpAddress::v4_bits() const {
  return (std::uint32_t{bytes_[0]} << 24) | (std::uint32_t{bytes_[1]} << 16) |
         (std::uint32_t{bytes_[2]} << 8) | bytes_[3];
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4_ ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto ip = IpAddress::parse(host);
  if (!ip || ip->is_v4() == text.starts_with('[')) return std::nullopt;
  std::uint16_t p = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty()) return std::nullopt;
  return SocketAddress{*ip, p};
}

std::string SocketAddress::to_string() const {
  return ip.is_v4() ? fmt::format("{}:{}", ip.to_string(), port)
                    : fmt::format("[{}]:{}", ip.to_string(), port);
}

unsigned SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (ip.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr.s_addr = htonl(ip.v4_bits());
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, ip.v6_bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    return SocketAddress{IpAddress::v4(ntohl(sin.sin_addr.s_addr)), ntohs(sin.sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &sin6.sin6_addr, 16);
    return SocketAddress{IpAddress::v6(bytes), ntohs(sin6.sin6_port)};
  }
  return std::nullopt;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<UdpSocket, IoError> UdpSocket::bind(const SocketAddress& address) {
  const int fd = ::socket(address.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err{IoError::from_errno(errno)};
  UdpSocket socket(fd);
  sockaddr_storage ss;
  const unsigned len = address.to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0)
    return base::Err{IoError::from_errno(errno)};
  return socket;
}

base::Result<SocketAddress, IoError> UdpSocket::local_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return base::Err{IoError::from_errno(errno)};
  auto addr = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
  if (!addr) return base::Err{IoError::from_errno(EAFNOSUPPORT)};
  return *addr;
}

base::Result<void, IoError> UdpSocket::set_read_timeout(std::chrono::microseconds timeout) {
  const auto us = std::max<std::chrono::microseconds::rep>(timeout.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return base::Err{IoError::from_errno(errno)};
  return base::ok;
}

base::Result<void, IoError> UdpSocket::set_broadcast(bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) != 0)
    return base::Err{IoError::from_errno(errno)};
  return base::ok;
}

base::Result<std::size_t, IoError> UdpSocket::send_to(base::ByteSpan datagram,
                                                      const SocketAddress& to) {
  sockaddr_storage ss;
  const unsigned len = to.to_sockaddr(ss);
  const ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&ss), len);
  if (n < 0) return base::Err{IoError::from_errno(errno)};
  return static_cast<std::size_t>(n);
}

base::Result<Received, IoError> UdpSocket::recv_from(base::MutableByteSpan buffer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) return base::Err{IoError::from_errno(errno)};
  auto from = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
  if (!from) return base::Err{IoError::from_errno(EAFNOSUPPORT)};
  return Received{static_cast<std::size_t>(n), *from};
}

}  // namespace transport::net
