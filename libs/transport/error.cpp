/*
 * Turns a transport error into its one-line text and sorts I/O errors into lost connections and
 * all others, so callers can test for one closed kind instead of several socket codes.
 */
#include "transport/error.hpp"

#include <fmt/format.h>

namespace transport::error {
std::string TransportError::text() const {
  // Without a default label, a compiler that checks enum switches can point out a kind added
  // without a text.
  switch (kind_) {
    case Kind::Io:
      return fmt::format("socket error: {}", io_.text);
    case Kind::Protocol:
      return fmt::format("protocol error: {}", protocol_.text());
    case Kind::Closed:
      return "connection closed by the peer";
    case Kind::NoPeer:
      return "no client address yet";
    case Kind::FrameTooLarge:
      return fmt::format("frame of {} bytes cannot be sent (1..={})", size_, max_);
    case Kind::Unauthenticated:
      return "a message failed authentication";
  }
  return "connection closed by the peer";
}

bool is_closed_kind(base::IoKind kind) {
  switch (kind) {
    case base::IoKind::ConnectionReset:
    case base::IoKind::ConnectionAborted:
    case base::IoKind::NotConnected:
    case base::IoKind::BrokenPipe:
    case base::IoKind::UnexpectedEof:
      return true;
    // A time-out or a refused connection lands here and stays an Io error with its details.
    default:
      return false;
  }
}

TransportError closed_or_io(base::IoError e) {
  if (is_closed_kind(e.kind)) return TransportError::closed();
  return TransportError::io(std::move(e));
}

std::ostream& operator<<(std::ostream& out, const TransportError& e) {
  return out << e.text();
}

}  // namespace transport::error
