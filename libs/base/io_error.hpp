#pragma once
// An I/O failure as the channels and device links report it: a kind that
// callers branch on, and a one-line text for logs and reports.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// The kind's own words ("timed out", "invalid input", "other").
std::string_view describe(IoKind kind);

// The kind of a system error number (errno).
IoKind io_kind_of_errno(int error_number);

struct IoError {
  IoKind kind = IoKind::Other;
  // The one-line text; for a system error the system's own message.
  std::string text;
  // The system's error number (errno) it came from; 0 for our own errors.
  int os_code = 0;

  IoError() = default;
  IoError(IoKind kind, std::string text, int os_code = 0)
      : kind(kind), text(std::move(text)), os_code(os_code) {}

  // From a system error number: its kind and the system's message.
  static IoError from_errno(int error_number);
  // From errno as it stands now.
  static IoError last_os_error();

  // Same kind and text.
  bool operator==(const IoError& other) const { return kind == other.kind && text == other.text; }
};

inline std::ostream& operator<<(std::ostream& out, const IoError& e) {
  return out << e.text << " [" << describe(e.kind) << "]";
}

}  // namespace base
