#pragma once
// The one error of every channel operation. Its text is the line the layers
// above put into their logs and reports.

#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/io_error.hpp"
#include "protocol/error.hpp"

namespace transport::error {

class TransportError {
 public:
  // "socket error: {}": a socket call failed, or a multiplexer or link ended
  // for an I/O reason.
  struct Io {
    base::IoError error;
    bool operator==(const Io&) const = default;
  };
  // "protocol error: {}": a frame or record that cannot be encoded or decoded.
  struct Protocol {
    protocol::error::ProtocolError error;
    bool operator==(const Protocol&) const = default;
  };
  // "connection closed by the peer": end of stream, a lost connection, or a
  // channel that was shut down.
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  // "no client address yet": a UDP send before the peer was confirmed.
  struct NoPeer {
    bool operator==(const NoPeer&) const = default;
  };
  // "frame of {} bytes cannot be sent (1..={})".
  struct FrameTooLarge {
    std::size_t size = 0;
    std::size_t max = 0;
    bool operator==(const FrameTooLarge&) const = default;
  };
  // "a message failed authentication".
  struct Unauthenticated {
    bool operator==(const Unauthenticated&) const = default;
  };

  using Variant = std::variant<Io, Protocol, Closed, NoPeer, FrameTooLarge, Unauthenticated>;

  TransportError(Io v) : v_(std::move(v)) {}
  TransportError(Protocol v) : v_(std::move(v)) {}
  TransportError(Closed v) : v_(v) {}
  TransportError(NoPeer v) : v_(v) {}
  TransportError(FrameTooLarge v) : v_(v) {}
  TransportError(Unauthenticated v) : v_(v) {}

  static TransportError io(base::IoError e) { return Io{std::move(e)}; }
  static TransportError protocol(protocol::error::ProtocolError e) { return Protocol{std::move(e)}; }
  static TransportError closed() { return Closed{}; }
  static TransportError no_peer() { return NoPeer{}; }
  static TransportError frame_too_large(std::size_t size, std::size_t max) {
    return FrameTooLarge{size, max};
  }
  static TransportError unauthenticated() { return Unauthenticated{}; }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const { return v_; }

  // The display text.
  std::string text() const;

  bool operator==(const TransportError&) const = default;

 private:
  Variant v_;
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
