/*
 * Wraps UDP sockets and builds on them a channel to one client whose IP is known but whose port is
 * learned from its traffic. The order is recv, which records the source of an accepted datagram,
 * then the caller's own check, then confirm_peer, which makes that source the destination; until
 * then send fails. Separate locks guard the last source, the destination and the cached read
 * time-out, and none is held during the actual send or receive.
 */
#include "transport/udp.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace transport::udp {
namespace {

using std::chrono::microseconds;
using std::chrono::steady_clock;

// Call this directly after the failed call, since another one may overwrite errno. In a return
// statement it runs before local descriptors are closed.
base::Err<base::IoError> os_error() {
  return base::Err{base::IoError::last_os_error()};
}

base::Result<UdpSocket, base::IoError> bind_socket(const net::SocketAddr& local, bool big_buffers) {
  // The descriptor is owned from here on, so the early returns below close it.
  base::UniqueFd fd(::socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return os_error();
  if (big_buffers) {
    // The system may cap these (net.core.rmem_max); its own sizes then stay.
    const int size = kSocketBufferBytes;
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  // Large enough for IPv4 and IPv6 addresses alike; the length tells the system how much of it
  // counts.
  sockaddr_storage storage{};
  const socklen_t length = local.to_sockaddr(storage);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return os_error();
  return UdpSocket(std::move(fd));
}

}  // namespace

base::Result<UdpSocket, base::IoError> UdpSocket::bind(const net::SocketAddr& local) {
  return bind_socket(local, false);
}

base::Result<UdpSocket, base::IoError> bind_with_buffers(const net::SocketAddr& local) {
  return bind_socket(local, true);
}

base::Result<net::SocketAddr, base::IoError> UdpSocket::local_addr() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // After a bind to port 0 this is how the port the system picked becomes known.
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return os_error();
  auto address = net::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
  if (!address) return base::Err{base::IoError{base::IoKind::Unsupported, "not an IP socket"}};
  return *address;
}

base::Result<void, base::IoError> UdpSocket::set_read_timeout(std::optional<microseconds> timeout) {
  // An all-zero timeval means no time-out to the system. That serves the empty option, and it is
  // why a zero duration is refused below: it would wait for ever instead of not at all.
  timeval tv{};
  if (timeout) {
    if (timeout->count() <= 0)
      return base::Err{base::IoError{base::IoKind::InvalidInput, "cannot set a 0 duration timeout"}};
    // The microsecond part must stay below one million: 1,500,000 becomes 1 second and 500,000
    // microseconds.
    tv.tv_sec = static_cast<time_t>(timeout->count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(timeout->count() % 1'000'000);
  }
  if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_error();
  return base::ok;
}

base::Result<std::size_t, base::IoError> UdpSocket::send_to(base::ByteSpan datagram,
                                                            const net::SocketAddr& to) {
  sockaddr_storage storage{};
  const socklen_t length = to.to_sockaddr(storage);
  const ssize_t n = ::sendto(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&storage), length);
  if (n < 0) return os_error();
  return static_cast<std::size_t>(n);
}

base::Result<std::pair<std::size_t, net::SocketAddr>, base::IoError> UdpSocket::recv_from(
    base::MutableByteSpan buffer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // Without flags the result is the number of bytes stored, so a datagram cut to the buffer looks
  // like one that just fits. Zero is a valid empty datagram, not an end of stream.
  const ssize_t n =
      ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&storage), &length);
  if (n < 0) return os_error();
  auto source = net::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
  if (!source) return base::Err{base::IoError{base::IoKind::Unsupported, "datagram from a non-IP source"}};
  return std::pair<std::size_t, net::SocketAddr>{static_cast<std::size_t>(n), *source};
}

base::Result<std::unique_ptr<UdpChannel>, TransportError> UdpChannel::bind_host(
    const net::SocketAddr& local, const net::IpAddr& client_ip) {
  auto socket = bind_with_buffers(local);
  if (!socket.ok()) return base::Err{TransportError::io(std::move(socket).error())};
  return std::make_unique<UdpChannel>(std::move(socket).value(), client_ip);
}

base::Result<net::SocketAddr, TransportError> UdpChannel::local_addr() const {
  auto address = socket_.local_addr();
  if (!address.ok()) return base::Err{TransportError::io(std::move(address).error())};
  return *address;
}

base::Result<void, TransportError> UdpChannel::send(base::ByteSpan datagram) {
  std::optional<net::SocketAddr> peer;
  {
    // Copied out so that the lock is free again before the system call, and confirm_peer never
    // waits for a send.
    std::lock_guard lock(peer_lock_);
    peer = peer_;
  }
  if (!peer) return base::Err{TransportError::no_peer()};
  auto sent = socket_.send_to(datagram, *peer);
  if (sent.ok()) return base::ok;
  // A full buffer loses the datagram like the network would.
  if (sent.error().kind == base::IoKind::WouldBlock || sent.error().os_code == ENOBUFS) return base::ok;
  return base::Err{TransportError::io(std::move(sent).error())};
}

base::Result<std::optional<std::size_t>, TransportError> UdpChannel::recv(base::MutableByteSpan buffer,
                                                                          microseconds timeout) {
  using Received = std::optional<std::size_t>;
  // Fixed once, so skipped datagrams and interrupted waits do not prolong the call.
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<microseconds>(deadline - steady_clock::now());
    if (left <= microseconds::zero()) return Received{};
    // Raised to at least 1 ms, so with 300 microseconds left the wait may pass the deadline
    // slightly.
    const microseconds wanted = std::max(left, microseconds(1000));
    {
      std::lock_guard lock(read_timeout_lock_);
      // Saves a system call when the socket already has this time-out.
      if (read_timeout_ != wanted) {
        if (auto r = socket_.set_read_timeout(wanted); !r.ok())
          return base::Err{TransportError::io(std::move(r).error())};
        // Stored only after success, so that the cache matches what the socket was last given.
        read_timeout_ = wanted;
      }
    }
    auto received = socket_.recv_from(buffer);
    if (!received.ok()) {
      switch (received.error().kind) {
        case base::IoKind::WouldBlock:
        case base::IoKind::TimedOut:
        case base::IoKind::Interrupted:
        // ICMP errors of an earlier send; they say nothing about the next datagram.
        case base::IoKind::ConnectionRefused:
        case base::IoKind::ConnectionReset:
          // Continues the outer loop, where the deadline decides between another wait and an empty
          // result.
          continue;
        default:
          return base::Err{TransportError::io(std::move(received).error())};
      }
    }
    auto [size, source] = *received;
    if (source.ip.to_canonical() != client_ip_) continue;
    {
      std::lock_guard lock(last_source_lock_);
      // Stored without to_canonical, because it becomes a destination for this same socket.
      last_source_ = source;
    }
    // An empty datagram gives an optional holding 0, which differs from the empty optional of a
    // time-out.
    return Received(size);
  }
}

void UdpChannel::confirm_peer() {
  std::optional<net::SocketAddr> source;
  {
    // The source is copied out before the other lock is taken. The two are never held together, so
    // they need no fixed order.
    std::lock_guard lock(last_source_lock_);
    source = last_source_;
  }
  if (!source) return;
  std::lock_guard lock(peer_lock_);
  peer_ = source;
}

}  // namespace transport::udp
