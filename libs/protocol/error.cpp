/*
 * Turns an error record into its one-line text, choosing the sentence by kind and filling in only
 * the data that belongs to that kind; stream output goes through the same text.
 */
#include "protocol/error.hpp"

#include <ostream>

#include "protocol/protocol.hpp"

namespace protocol::error {

std::string ProtocolError::text() const {
  switch (kind) {
    case Kind::Truncated:
      return "message is truncated";
    case Kind::TrailingBytes:
      return "unexpected bytes after the end of the message";
    case Kind::TooLong:
      return fmt::format("length {} exceeds the maximum of {}", length, maximum);
    case Kind::UnknownMessage:
      return fmt::format("unknown control message type 0x{:02x}", code);
    case Kind::UnknownDatagram:
      return fmt::format("unknown datagram kind 0x{:02x}", code);
    case Kind::BadMagic:
      return "peer does not speak this protocol (bad magic)";
    case Kind::VersionMismatch:
      return fmt::format("peer uses protocol version {}, this side uses {}", peer_version,
                         kProtocolVersion);
    case Kind::InvalidField:
      return fmt::format("invalid value in field `{}`", field);
  }
  // Reached only if kind holds a value outside the enumeration. The switch has no default, so
  // compilers can warn about an unhandled kind.
  return "unknown protocol error";
}

std::ostream& operator<<(std::ostream& os, const ProtocolError& e) { return os << e.text(); }

}  // namespace protocol::error
