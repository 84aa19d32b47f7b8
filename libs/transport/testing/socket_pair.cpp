/*
 * Builds connected stream ends at two levels: plain TcpStream pairs, made from a socketpair or
 * over loopback TCP, and boxed streams that split one end into reader, writer and shutdown handle.
 * boxed_pair chains the two, so bytes written to one stream's writer arrive at the other's reader.
 * connect_from makes a single dialled end whose source address the caller picks. System failures
 * are passed up as IoError.
 */
#include "transport/testing/socket_pair.hpp"

#include <sys/socket.h>

#include <chrono>

namespace transport::testing {

base::Result<std::pair<tcp::TcpStream, tcp::TcpStream>, base::IoError> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return base::Err{base::IoError::last_os_error()};
  return std::pair<tcp::TcpStream, tcp::TcpStream>{tcp::TcpStream(base::UniqueFd(fds[0])),
                                                   tcp::TcpStream(base::UniqueFd(fds[1]))};
}

base::Result<std::pair<tcp::TcpStream, tcp::TcpStream>, base::IoError> tcp_pair() {
  // Port 0 lets the kernel pick a free port, so tests running side by side do not clash;
  // local_addr then tells which port to dial.
  auto listener = tcp::TcpListener::bind(*net::SocketAddr::parse("127.0.0.1:0"));
  if (!listener.ok()) return base::Err{std::move(listener).error()};
  auto address = listener->local_addr();
  if (!address.ok()) return base::Err{std::move(address).error()};
  auto dialled = tcp::TcpStream::connect(*address, std::chrono::seconds(2));
  if (!dialled.ok()) return base::Err{std::move(dialled).error()};
  // The kernel has queued the connection by the time connect returns, so
  // the wait bounds only a fault.
  auto accepted = listener->accept(std::chrono::seconds(2));
  if (!accepted.ok()) return base::Err{std::move(accepted).error()};
  // An expired wait comes back from accept as a success holding an empty optional, so it has to be
  // turned into an error here.
  if (!accepted->has_value())
    return base::Err{base::IoError(base::IoKind::TimedOut, "the dialled connection was not accepted")};
  return std::pair<tcp::TcpStream, tcp::TcpStream>{std::move(dialled).value(), std::move((*accepted)->first)};
}

base::Result<stream::BoxedStream, base::IoError> boxed(tcp::TcpStream end) {
  SW_TRY_VOID(end.set_write_timeout(tcp::kWriteTimeout));
  auto reader = end.try_clone();
  if (!reader.ok()) return base::Err{std::move(reader).error()};
  SW_TRY_VOID(reader->set_read_timeout(tcp::kReadSlice));
  // Each of the three parts owns a stream or descriptor of its own. The reader and the shutdown
  // handle use clones and the writer takes `end` itself, so `end` is moved only after both clones
  // exist.
  auto shutdown = end.try_clone();
  if (!shutdown.ok()) return base::Err{std::move(shutdown).error()};
  return stream::BoxedStream{std::make_unique<tcp::TcpStream>(std::move(reader).value()),
                             std::make_unique<tcp::TcpStream>(std::move(end)),
                             std::make_unique<stream::TcpShutdown>(std::move(shutdown).value().into_fd())};
}

base::Result<std::pair<stream::BoxedStream, stream::BoxedStream>, base::IoError> boxed_pair() {
  auto ends = socket_pair();
  if (!ends.ok()) return base::Err{std::move(ends).error()};
  auto a = boxed(std::move(ends->first));
  if (!a.ok()) return base::Err{std::move(a).error()};
  auto b = boxed(std::move(ends->second));
  if (!b.ok()) return base::Err{std::move(b).error()};
  return std::pair<stream::BoxedStream, stream::BoxedStream>{std::move(a).value(), std::move(b).value()};
}

base::Result<tcp::TcpStream, base::IoError> connect_from(const net::IpAddr& from, const net::SocketAddr& to) {
  base::UniqueFd fd(::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Err{base::IoError::last_os_error()};
  sockaddr_storage local{};
  // Port 0 fixes the address and leaves the port to the kernel. `from` must be of the same family
  // as `to`, because the socket was created with the family of `to`.
  const socklen_t local_length = net::SocketAddr{from, 0}.to_sockaddr(local);
  // Binding has to come before connect, which would otherwise choose the source address itself.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), local_length) != 0)
    return base::Err{base::IoError::last_os_error()};
  sockaddr_storage remote{};
  const socklen_t remote_length = to.to_sockaddr(remote);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), remote_length) != 0)
    return base::Err{base::IoError::last_os_error()};
  return tcp::TcpStream(std::move(fd));
}

}  // namespace transport::testing
