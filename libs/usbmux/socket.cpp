/*
 * Opens a connection to a Unix path or a TCP address and wraps either one in a Socket. Both kinds
 * end up as a bare descriptor inside a TcpStream, so reading, writing, time-outs and shutdown
 * share one path, and the kind matters again only in split(). Splitting sets the options,
 * duplicates the descriptor twice and gives up the original last.
 */
#include "usbmux/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace usbmux::socket {

std::string ServiceAddress::text() const {
  if (const auto* u = std::get_if<Unix>(&where)) return u->path;
  return std::get<Tcp>(where).address.to_string();
}

base::Result<Socket, base::IoError> ServiceAddress::connect(std::chrono::milliseconds timeout) const {
  if (const auto* t = std::get_if<Tcp>(&where)) {
    auto stream = transport::tcp::TcpStream::connect(t->address, timeout);
    // The stream's own error is passed on unchanged; on success its descriptor is taken out and
    // moves into the Socket.
    if (!stream.ok()) return base::Err{std::move(stream).error()};
    return Socket(Socket::Kind::Tcp, std::move(stream).value().into_fd());
  }
  const std::string& path = std::get<Unix>(where).path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The length must stay below the size of sun_path, so that at least one zero byte of the cleared
  // address ends the path. A NUL inside it would cut the name short or, in first place, mean an
  // abstract address on Linux.
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos) {
    return base::Err{base::IoError{base::IoKind::InvalidInput, "a Unix socket path must be 1 to 107 bytes without NUL"}};
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Err{base::IoError::last_os_error()};
  int rc;
  do {
    // A signal that arrives during the call is no failure, so the connect is tried again.
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Err{base::IoError::last_os_error()};
  return Socket(Socket::Kind::Unix, std::move(fd));
}

void SocketShutdown::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

base::Result<std::size_t, base::IoError> Socket::read(base::MutableByteSpan out) { return stream_.read(out); }

base::Result<std::size_t, base::IoError> Socket::write(base::ByteSpan bytes) { return stream_.write(bytes); }

base::Result<void, base::IoError> Socket::set_read_timeout(std::optional<std::chrono::microseconds> timeout) {
  return stream_.set_read_timeout(timeout);
}

base::Result<void, base::IoError> Socket::set_write_timeout(std::optional<std::chrono::microseconds> timeout) {
  return stream_.set_write_timeout(timeout);
}

void Socket::shutdown() { stream_.shutdown(); }

base::Result<SocketParts, base::IoError> Socket::split() && {
  // Handles made so far close on every early return.
  if (kind_ == Kind::Tcp) SW_TRY_VOID(stream_.set_nodelay(true));
  SW_TRY_VOID(stream_.set_write_timeout(transport::tcp::kWriteTimeout));
  auto reader = stream_.try_clone();
  if (!reader.ok()) return base::Err{std::move(reader).error()};
  // Duplicates share one open socket, so this read time-out also holds for the writer's
  // descriptor.
  SW_TRY_VOID(reader->set_read_timeout(transport::tcp::kReadSlice));
  auto shutdown = stream_.try_clone();
  if (!shutdown.ok()) return base::Err{std::move(shutdown).error()};
  const Kind kind = kind_;
  // The original descriptor leaves stream_ only here, once both duplicates exist; until then this
  // Socket still owns it.
  return SocketParts{Socket(kind, std::move(reader).value().into_fd()),
                     Socket(kind, std::move(stream_).into_fd()),
                     SocketShutdown(std::move(shutdown).value().into_fd())};
}

}  // namespace usbmux::socket
