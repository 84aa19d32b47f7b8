#pragma once
// The one error record of every protocol codec (control frames, input,
// authentication, orientation, video datagrams). Its text is the line a log or
// a peer-facing message shows.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace protocol::error {

struct ProtocolError {
  enum class Kind : std::uint8_t {
    Truncated,        // the bytes end before a field
    TrailingBytes,    // bytes left after the last field
    TooLong,          // length above maximum
    UnknownMessage,   // control tag not defined (code)
    UnknownDatagram,  // datagram kind not defined (code)
    BadMagic,         // not "SWON"
    VersionMismatch,  // peer_version is not ours
    InvalidField,     // field names the broken rule
  };

  Kind kind = Kind::Truncated;
  std::size_t length = 0;           // TooLong
  std::size_t maximum = 0;          // TooLong
  std::uint8_t code = 0;            // UnknownMessage: tag; UnknownDatagram: kind
  std::uint16_t peer_version = 0;   // VersionMismatch
  std::string_view field;           // InvalidField; always a string literal

  static ProtocolError truncated() { return of(Kind::Truncated); }
  static ProtocolError trailing_bytes() { return of(Kind::TrailingBytes); }
  static ProtocolError too_long(std::size_t length, std::size_t maximum) {
    ProtocolError e = of(Kind::TooLong);
    e.length = length;
    e.maximum = maximum;
    return e;
  }
  static ProtocolError unknown_message(std::uint8_t tag) {
    ProtocolError e = of(Kind::UnknownMessage);
    e.code = tag;
    return e;
  }
  static ProtocolError unknown_datagram(std::uint8_t kind) {
    ProtocolError e = of(Kind::UnknownDatagram);
    e.code = kind;
    return e;
  }
  static ProtocolError bad_magic() { return of(Kind::BadMagic); }
  static ProtocolError version_mismatch(std::uint16_t peer_version) {
    ProtocolError e = of(Kind::VersionMismatch);
    e.peer_version = peer_version;
    return e;
  }
  // `field` must outlive the error: pass a string literal.
  static ProtocolError invalid_field(std::string_view field) {
    ProtocolError e = of(Kind::InvalidField);
    e.field = field;
    return e;
  }

  // The one-line text, e.g. "invalid value in field `display width`".
  std::string text() const;

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;

 private:
  static ProtocolError of(Kind k) {
    ProtocolError e;
    e.kind = k;
    return e;
  }
};

std::ostream& operator<<(std::ostream& os, const ProtocolError& e);

}  // namespace protocol::error

namespace protocol {
using error::ProtocolError;
}  // namespace protocol

template <>
struct fmt::formatter<protocol::error::ProtocolError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const protocol::error::ProtocolError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
