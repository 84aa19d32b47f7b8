#pragma once
// TCP connections and listeners over blocking sockets.
//
// A TcpStream is one handle (descriptor) of a connection; try_clone makes
// another handle of the same connection (dup), so reader, writer and shutdown
// handle can each be owned by their own thread and closed by their own owner.
// Socket options such as the time-outs belong to the connection and are shared
// by all its handles.

#include <chrono>
#include <optional>
#include <utility>

#include "base/fd.hpp"
#include "base/io_error.hpp"
#include "base/result.hpp"
#include "transport/net.hpp"
#include "transport/stream.hpp"

namespace transport::tcp {

struct TcpParts;

class TcpStream final : public stream::Reader, public stream::Writer {
 public:
  // Takes a connected stream socket (TCP; the I/O also works on Unix sockets).
  explicit TcpStream(base::UniqueFd fd) : fd_(std::move(fd)) {}
  TcpStream(TcpStream&&) noexcept = default;
  TcpStream& operator=(TcpStream&&) noexcept = default;

  // Connects within the time-out; the stream is left in blocking mode.
  static base::Result<TcpStream, base::IoError> connect(const net::SocketAddr& address,
                                                        std::chrono::milliseconds timeout);

  // recv(2); EINTR comes back as IoKind::Interrupted, a passed read time-out
  // as IoKind::WouldBlock.
  base::Result<std::size_t, base::IoError> read(base::MutableByteSpan out) override;
  // send(2) with MSG_NOSIGNAL: a vanished peer gives BrokenPipe, not SIGPIPE.
  base::Result<std::size_t, base::IoError> write(base::ByteSpan bytes) override;
  // With a write time-out set through this handle, the time-out bounds the
  // whole call rather than each send(2), so a stalled peer fails it once the
  // time-out has passed (IoKind::WouldBlock).
  base::Result<void, base::IoError> write_all(base::ByteSpan bytes) override;

  base::Result<void, base::IoError> set_nodelay(bool on);
  // None waits for ever; a zero duration is refused (InvalidInput).
  base::Result<void, base::IoError> set_read_timeout(std::optional<std::chrono::microseconds> timeout);
  base::Result<void, base::IoError> set_write_timeout(std::optional<std::chrono::microseconds> timeout);
  base::Result<net::SocketAddr, base::IoError> peer_addr() const;
  base::Result<net::SocketAddr, base::IoError> local_addr() const;
  base::Result<TcpStream, base::IoError> try_clone() const;
  // Both directions; errors ignored.
  void shutdown();

  int fd() const { return fd_.get(); }
  base::UniqueFd into_fd() && { return std::move(fd_); }

  // No-delay on, write time-out 2 s, a clone with a 50 ms read time-out as the
  // reader, a clone as the shutdown handle; this handle becomes the writer.
  base::Result<TcpParts, base::IoError> split() &&;

 private:
  base::UniqueFd fd_;
  std::optional<std::chrono::microseconds> write_timeout_;  // as set through this handle
};

struct TcpParts {
  TcpStream reader;
  TcpStream writer;
  stream::TcpShutdown shutdown;
};

static_assert(stream::SplitStream<TcpStream>);

// The write time-out of every split connection: a peer that stops reading for
// this long loses it.
inline constexpr std::chrono::seconds kWriteTimeout{2};
// The read time-out of a split connection's reader: its thread re-checks its
// stop flag at least this often.
inline constexpr std::chrono::milliseconds kReadSlice{50};

class TcpListener {
 public:
  // Binds (SO_REUSEADDR) and listens.
  static base::Result<TcpListener, base::IoError> bind(const net::SocketAddr& address);

  base::Result<net::SocketAddr, base::IoError> local_addr() const;
  // Waits at most the time-out for a connection: the connection (blocking) and
  // its peer, none when the time-out passed, or the error.
  base::Result<std::optional<std::pair<TcpStream, net::SocketAddr>>, base::IoError> accept(
      std::chrono::milliseconds timeout);

  int fd() const { return fd_.get(); }

 private:
  explicit TcpListener(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace transport::tcp
