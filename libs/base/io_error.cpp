#include "base/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace base {

std::string_view describe(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound:
      return "entity not found";
    case IoKind::PermissionDenied:
      return "permission denied";
    case IoKind::ConnectionRefused:
      return "connection refused";
    case IoKind::ConnectionReset:
      return "connection reset";
    case IoKind::ConnectionAborted:
      return "connection aborted";
    case IoKind::NotConnected:
      return "not connected";
    case IoKind::AddrInUse:
      return "address in use";
    case IoKind::AddrNotAvailable:
      return "address not available";
    case IoKind::BrokenPipe:
      return "broken pipe";
    case IoKind::AlreadyExists:
      return "entity already exists";
    case IoKind::WouldBlock:
      return "operation would block";
    case IoKind::InvalidInput:
      return "invalid input";
    case IoKind::InvalidData:
      return "invalid data";
    case IoKind::TimedOut:
      return "timed out";
    case IoKind::WriteZero:
      return "write zero";
    case IoKind::Interrupted:
      return "operation interrupted";
    case IoKind::Unsupported:
      return "unsupported";
    case IoKind::UnexpectedEof:
      return "unexpected end of file";
    case IoKind::OutOfMemory:
      return "out of memory";
    case IoKind::Other:
      return "other";
  }
  return "other";
}

IoKind io_kind_of_errno(int error_number) {
  switch (error_number) {
    case ENOENT:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case ECONNREFUSED:
      return IoKind::ConnectionRefused;
    case ECONNRESET:
      return IoKind::ConnectionReset;
    case ECONNABORTED:
      return IoKind::ConnectionAborted;
    case ENOTCONN:
      return IoKind::NotConnected;
    case EADDRINUSE:
      return IoKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoKind::AddrNotAvailable;
    case EPIPE:
      return IoKind::BrokenPipe;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EAGAIN:
      return IoKind::WouldBlock;  // EWOULDBLOCK is the same number on Linux
    case EINVAL:
      return IoKind::InvalidInput;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    case EINTR:
      return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoKind::Unsupported;
    case ENOMEM:
      return IoKind::OutOfMemory;
    default:
      return IoKind::Other;
  }
}

IoError IoError::from_errno(int error_number) {
  char buffer[256];
  // The GNU strerror_r: thread-safe, returns the message (maybe not in buffer).
  const char* message = strerror_r(error_number, buffer, sizeof buffer);
  return IoError(io_kind_of_errno(error_number), std::string(message), error_number);
}

IoError IoError::last_os_error() {
  return from_errno(errno);
}

}  // namespace base
