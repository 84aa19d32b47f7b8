#pragma once
// The connection to the usbmux service: a Unix stream socket (the service's
// usual form) or a TCP connection, readable, writable and splittable into the
// three parts of a cable stream.
//
// A Socket is used by one thread at a time; the parts of a split Socket may
// each live on their own thread, and SocketShutdown may be called from any.
// Writes never raise SIGPIPE.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "base/fd.hpp"
#include "base/io_error.hpp"
#include "base/result.hpp"
#include "transport/net.hpp"
#include "transport/stream.hpp"
#include "transport/tcp.hpp"

namespace usbmux::socket {

class Socket;

// Where the service listens.
struct ServiceAddress {
  struct Unix {
    std::string path;
    bool operator==(const Unix&) const = default;
  };
  struct Tcp {
    transport::net::SocketAddr address;
    bool operator==(const Tcp&) const = default;
  };

  std::variant<Unix, Tcp> where;

  static ServiceAddress unix_path(std::string path) { return {Unix{std::move(path)}}; }
  static ServiceAddress tcp(transport::net::SocketAddr address) { return {Tcp{address}}; }

  // The path, or the socket address as usually written.
  std::string text() const;

  // A Unix socket connected to the path (a plain connect; the time-out does
  // not apply), or a TCP connection made within the time-out.
  base::Result<Socket, base::IoError> connect(std::chrono::milliseconds timeout) const;

  bool operator==(const ServiceAddress&) const = default;
};

// A further handle of a Socket that only shuts it down, both directions,
// ignoring errors; it wakes a reader blocked on another handle.
class SocketShutdown final : public transport::stream::StreamShutdown {
 public:
  explicit SocketShutdown(base::UniqueFd fd) : fd_(std::move(fd)) {}
  void shutdown() override;

 private:
  base::UniqueFd fd_;
};

struct SocketParts;

class Socket final : public transport::stream::Reader, public transport::stream::Writer {
 public:
  enum class Kind { Unix, Tcp };

  Socket(Kind kind, base::UniqueFd fd) : kind_(kind), stream_(std::move(fd)) {}

  Kind kind() const { return kind_; }

  // A passed read time-out comes back as IoKind::WouldBlock.
  base::Result<std::size_t, base::IoError> read(base::MutableByteSpan out) override;
  base::Result<std::size_t, base::IoError> write(base::ByteSpan bytes) override;

  // None waits for ever; a zero duration is refused (InvalidInput).
  base::Result<void, base::IoError> set_read_timeout(std::optional<std::chrono::microseconds> timeout);
  base::Result<void, base::IoError> set_write_timeout(std::optional<std::chrono::microseconds> timeout);
  // Both directions; errors ignored.
  void shutdown();

  // TCP: no-delay on. Both kinds: write time-out 2 s, a duplicate with a
  // 50 ms read time-out as the reader, another as the SocketShutdown; this
  // handle becomes the writer. The time-outs belong to the one socket, so
  // they replace whatever the request exchange had set.
  base::Result<SocketParts, base::IoError> split() &&;

 private:
  Kind kind_;
  transport::tcp::TcpStream stream_;
};

struct SocketParts {
  Socket reader;
  Socket writer;
  SocketShutdown shutdown;
};

static_assert(transport::stream::SplitStream<Socket>);

}  // namespace usbmux::socket
