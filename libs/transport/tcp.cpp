/*
 * Opens TCP connections by dialling or accepting, moves bytes over them and bounds the waits.
 * Sockets are polled in non-blocking mode while connecting or listening, yet connect and accept
 * both hand out blocking streams, whose later waits are limited by socket options or by
 * write_all's own deadline. Handles from try_clone share one socket and its options, while
 * write_timeout_ is copied into each handle. split builds on this, so the order of its steps
 * matters.
 */
#include "transport/tcp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace transport::tcp {
namespace {

// Reads errno, so it must directly follow the failed call. In a return statement the error is
// built before local descriptors close, so closing them cannot change it.
base::Err<base::IoError> os_error() {
  return base::Err{base::IoError::last_os_error()};
}

base::Result<void, base::IoError> set_timeout(int fd, int option,
                                              std::optional<std::chrono::microseconds> timeout) {
  timeval tv{};
  if (timeout) {
    // Zero is refused because an all-zero timeval tells the kernel to wait for ever, which is what
    // an absent time-out asks for here.
    if (timeout->count() <= 0)
      return base::Err{base::IoError{base::IoKind::InvalidInput, "cannot set a 0 duration timeout"}};
    // 2 s is a count of 2,000,000 and gives tv_sec 2, tv_usec 0; 50 ms gives 0 and 50,000.
    tv.tv_sec = static_cast<time_t>(timeout->count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(timeout->count() % 1'000'000);
  }
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return os_error();
  return base::ok;
}

using AddrGetter = int (*)(int, sockaddr*, socklen_t*);

base::Result<net::SocketAddr, base::IoError> address_of(int fd, AddrGetter get) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (get(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return os_error();
  auto address = net::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
  if (!address) return base::Err{base::IoError{base::IoKind::Unsupported, "not an IP socket"}};
  return *address;
}

}  // namespace

base::Result<TcpStream, base::IoError> TcpStream::connect(const net::SocketAddr& address,
                                                          std::chrono::milliseconds timeout) {
  base::UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return os_error();
  sockaddr_storage storage{};
  const socklen_t length = address.to_sockaddr(storage);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return os_error();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Err{base::IoError{base::IoKind::TimedOut, "connection timed out"}};
      pollfd p{fd.get(), POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      // An interrupted or expired poll goes round again, so the check on left is the one place
      // that reports TimedOut, and a retry waits only for what remains.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error();
      if (n == 0) continue;
      int error = 0;
      socklen_t error_length = sizeof error;
      // Writable only means that the attempt has ended. SO_ERROR tells how: 0 when connected,
      // otherwise an error number such as ECONNREFUSED, delivered in error and not in errno.
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) return os_error();
      if (error != 0) return base::Err{base::IoError::from_errno(error)};
      break;
    }
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error();
  return TcpStream(std::move(fd));
}

base::Result<std::size_t, base::IoError> TcpStream::read(base::MutableByteSpan out) {
  // A zero-byte result for an empty buffer looks the same as the end of the stream, so callers
  // that watch for the end need a non-empty buffer.
  if (out.empty()) return std::size_t{0};
  const ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
  if (n < 0) return os_error();
  return static_cast<std::size_t>(n);
}

base::Result<std::size_t, base::IoError> TcpStream::write(base::ByteSpan bytes) {
  if (bytes.empty()) return std::size_t{0};
  const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n < 0) return os_error();
  return static_cast<std::size_t>(n);
}

base::Result<void, base::IoError> TcpStream::write_all(base::ByteSpan bytes) {
  if (!write_timeout_) return Writer::write_all(bytes);
  // One deadline covers all rounds: with 2 s allowed and 1.5 s used, the next poll waits at most
  // 500 ms, however many bytes have gone out. On an error part of the data may already be sent,
  // and the count is not reported.
  const auto deadline = std::chrono::steady_clock::now() + *write_timeout_;
  while (!bytes.empty()) {
    // MSG_DONTWAIT makes just this send non-blocking, which leaves the waiting to poll. Setting
    // O_NONBLOCK instead would also change the clones, since duplicated descriptors share that
    // flag.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return base::Err{base::IoError(base::IoKind::WriteZero, "failed to write the whole buffer")};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return os_error();
    // Rounded up, so that 0.4 ms left becomes a 1 ms wait; cut down to 0 it would count as expired
    // too early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Err{base::IoError::from_errno(EAGAIN)};
    pollfd p{fd_.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return os_error();
    if (ready == 0) return base::Err{base::IoError::from_errno(EAGAIN)};
  }
  return base::ok;
}

base::Result<void, base::IoError> TcpStream::set_nodelay(bool on) {
  const int value = on ? 1 : 0;
  if (setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) return os_error();
  return base::ok;
}

base::Result<void, base::IoError> TcpStream::set_read_timeout(
    std::optional<std::chrono::microseconds> timeout) {
  return set_timeout(fd_.get(), SO_RCVTIMEO, timeout);
}

base::Result<void, base::IoError> TcpStream::set_write_timeout(
    std::optional<std::chrono::microseconds> timeout) {
  SW_TRY_VOID(set_timeout(fd_.get(), SO_SNDTIMEO, timeout));
  // Stored only once the kernel has taken the value, so a refused time-out leaves the earlier
  // deadline rule of write_all in force.
  write_timeout_ = timeout;
  return base::ok;
}

base::Result<net::SocketAddr, base::IoError> TcpStream::peer_addr() const {
  return address_of(fd_.get(), ::getpeername);
}

base::Result<net::SocketAddr, base::IoError> TcpStream::local_addr() const {
  return address_of(fd_.get(), ::getsockname);
}

base::Result<TcpStream, base::IoError> TcpStream::try_clone() const {
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return os_error();
  TcpStream clone{base::UniqueFd(fd)};
  clone.write_timeout_ = write_timeout_;  // the option belongs to the socket
  return clone;
}

// Acts on the connection and not on this descriptor: a recv blocked on another handle wakes up,
// and the descriptors stay open until their owners close them.
void TcpStream::shutdown() {
  ::shutdown(fd_.get(), SHUT_RDWR);
}

base::Result<TcpParts, base::IoError> TcpStream::split() && {
  // Handles made so far close on every early return (RAII).
  SW_TRY_VOID(set_nodelay(true));
  // Comes before the clones are made, because try_clone copies write_timeout_ as it stands at that
  // moment.
  SW_TRY_VOID(set_write_timeout(kWriteTimeout));
  auto reader = try_clone();
  if (!reader.ok()) return base::Err{std::move(reader).error()};
  SW_TRY_VOID(reader->set_read_timeout(kReadSlice));
  auto shutdown = try_clone();
  if (!shutdown.ok()) return base::Err{std::move(shutdown).error()};
  // This handle is given away only here, after the last step that can fail; on an earlier error it
  // still owns its descriptor.
  return TcpParts{std::move(reader).value(), std::move(*this),
                  stream::TcpShutdown(std::move(shutdown).value().into_fd())};
}

base::Result<TcpListener, base::IoError> TcpListener::bind(const net::SocketAddr& address) {
  // Non-blocking, so a connection that vanishes between poll and accept does
  // not block accept; accepted connections are blocking.
  base::UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return os_error();
  const int one = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return os_error();
  sockaddr_storage storage{};
  const socklen_t length = address.to_sockaddr(storage);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return os_error();
  if (::listen(fd.get(), 128) != 0) return os_error();
  return TcpListener(std::move(fd));
}

base::Result<net::SocketAddr, base::IoError> TcpListener::local_addr() const {
  return address_of(fd_.get(), ::getsockname);
}

base::Result<std::optional<std::pair<TcpStream, net::SocketAddr>>, base::IoError> TcpListener::accept(
    std::chrono::milliseconds timeout) {
  using Accepted = std::optional<std::pair<TcpStream, net::SocketAddr>>;
  pollfd p{fd_.get(), POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // A signal ends the wait early with no connection, so an empty result does not prove that the
  // whole time-out has passed.
  if (ready < 0 && errno == EINTR) return Accepted{};
  if (ready < 0) return os_error();
  if (ready == 0) return Accepted{};
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // On Linux an accepted socket does not inherit the listener's O_NONBLOCK, so leaving out
  // SOCK_NONBLOCK is what makes the stream blocking.
  base::UniqueFd fd(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC));
  if (!fd) {
    // The connection may have gone between poll and accept.
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return Accepted{};
    return os_error();
  }
  auto peer = net::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
  if (!peer) return base::Err{base::IoError{base::IoKind::Unsupported, "not an IP socket"}};
  return Accepted{std::pair<TcpStream, net::SocketAddr>{TcpStream(std::move(fd)), *peer}};
}

}  // namespace transport::tcp
