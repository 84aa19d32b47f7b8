#pragma once
// IP addresses, socket addresses, the operating system's input/output errors
// and an owned UDP socket: the small part of the BSD socket interface that
// the discovery datagrams need.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.hpp"
#include "base/result.hpp"

struct sockaddr;
struct sockaddr_storage;

namespace transport::net {

// An input/output error: either what the operating system reported (its
// errno and message) or an argument that cannot be sent, whose message says
// why.
struct IoError {
  enum class Kind { kOs, kInvalidInput };

  Kind kind = Kind::kOs;
  int os_code = 0;  // errno; 0 for kInvalidInput
  std::string message;

  static IoError from_errno(int code);
  static IoError invalid_input(std::string message);

  const std::string& text() const { return message; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

// An IPv4 or IPv6 address, without port.
class IpAddress {
 public:
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v4(std::uint32_t host_order);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);
  static IpAddress unspecified_v4() { return v4(0u); }
  static IpAddress loopback_v4() { return v4(127, 0, 0, 1); }
  // Dotted quad or RFC 4291 text; none for anything else.
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v4() const { return v4_; }
  // The IPv4 address in host byte order; only for is_v4().
  std::uint32_t v4_bits() const;
  const std::array<std::uint8_t, 16>& v6_bytes() const { return bytes_; }
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  bool v4_ = true;
  // IPv4 in the first four bytes, network order; the rest zero.
  std::array<std::uint8_t, 16> bytes_{};
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port".
  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;

  // Fills `out` and gives the length to pass to the socket call.
  unsigned to_sockaddr(sockaddr_storage& out) const;
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* sa);

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct Received {
  std::size_t size = 0;  // bytes written into the buffer (a longer datagram is cut)
  SocketAddress from;
};

// One UDP socket, closed when dropped. Used by one thread at a time.
class UdpSocket {
 public:
  static base::Result<UdpSocket, IoError> bind(const SocketAddress& address);

  UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  base::Result<SocketAddress, IoError> local_addr() const;
  // How long recv_from waits; at least 1 µs (the system reads 0 as forever).
  base::Result<void, IoError> set_read_timeout(std::chrono::microseconds timeout);
  base::Result<void, IoError> set_broadcast(bool on);
  base::Result<std::size_t, IoError> send_to(base::ByteSpan datagram, const SocketAddress& to);
  // One datagram; a time-out is an error of kind kOs (EAGAIN).
  base::Result<Received, IoError> recv_from(base::MutableByteSpan buffer);

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace transport::net
