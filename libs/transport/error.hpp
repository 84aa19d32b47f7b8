#pragma once
// The one error of every channel operation. Its text is the line the layers
// above put into their logs and reports.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "base/io_error.hpp"
#include "protocol/error.hpp"

namespace transport::error {

class TransportError {
 public:
  enum class Kind : std::uint8_t {
    Io,               // "socket error: {}": a socket call failed, or a multiplexer
                      // or link ended for an I/O reason
    Protocol,         // "protocol error: {}": a frame or record that cannot be
                      // encoded or decoded
    Closed,           // "connection closed by the peer": end of stream, a lost
                      // connection, a channel that was shut down
    NoPeer,           // "no client address yet": a UDP send before a peer was
                      // confirmed
    FrameTooLarge,    // "frame of {} bytes cannot be sent (1..={})"
    Unauthenticated,  // "a message failed authentication"
  };

  static TransportError io(base::IoError e) {
    TransportError t(Kind::Io);
    t.io_ = std::move(e);
    return t;
  }
  static TransportError protocol(protocol::error::ProtocolError e) {
    TransportError t(Kind::Protocol);
    t.protocol_ = std::move(e);
    return t;
  }
  static TransportError closed() { return TransportError(Kind::Closed); }
  static TransportError no_peer() { return TransportError(Kind::NoPeer); }
  static TransportError frame_too_large(std::size_t size, std::size_t max) {
    TransportError t(Kind::FrameTooLarge);
    t.size_ = size;
    t.max_ = max;
    return t;
  }
  static TransportError unauthenticated() { return TransportError(Kind::Unauthenticated); }

  Kind kind() const { return kind_; }
  // The I/O error of an Io error (empty otherwise).
  const base::IoError& io_error() const { return io_; }
  // The codec's error of a Protocol error (unset otherwise).
  const protocol::error::ProtocolError& protocol_error() const { return protocol_; }
  // The size and the largest allowed size of a FrameTooLarge error.
  std::size_t size() const { return size_; }
  std::size_t max() const { return max_; }

  // The display text.
  std::string text() const;

  bool operator==(const TransportError&) const = default;

 private:
  explicit TransportError(Kind kind) : kind_(kind) {}

  // Plain fields rather than a variant: g++ 12 misreads variant moves as
  // reads of uninitialised memory.
  Kind kind_;
  base::IoError io_;
  protocol::error::ProtocolError protocol_;
  std::size_t size_ = 0;
  std::size_t max_ = 0;
};

// Connection reset, connection aborted, not connected, broken pipe and
// unexpected end of file: the kinds that mean the connection is lost.
bool is_closed_kind(base::IoKind kind);

// A lost connection (a closed kind) as Closed, the I/O error itself dropped;
// any other I/O error as Io.
TransportError closed_or_io(base::IoError e);

std::ostream& operator<<(std::ostream& out, const TransportError& e);

}  // namespace transport::error

namespace transport {
using error::TransportError;
}  // namespace transport

template <>
struct fmt::formatter<transport::error::TransportError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const transport::error::TransportError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
