#include "macos_host/stream_error.hpp"

#include <fmt/format.h>

namespace macos_host::stream_error {

StreamFailureKind failure_kind(std::string_view domain, std::int64_t code) {
  if (domain != kStreamErrorDomain) return StreamFailureKind::Interrupted;
  switch (code) {
    case kUserDeclined:
      return StreamFailureKind::PermissionWithdrawn;
    case kStoppedByUser:
    case kMissingEntitlements:
      return StreamFailureKind::Ended;
    default:
      return StreamFailureKind::Interrupted;
  }
}

StreamFailure stream_failure(std::string_view description, std::string_view domain, std::int64_t code) {
  return StreamFailure{failure_kind(domain, code), fmt::format("{} ({} {})", description, domain, code)};
}

std::string_view to_string(StreamFailureKind kind) {
  switch (kind) {
    case StreamFailureKind::PermissionWithdrawn:
      return "permission withdrawn";
    case StreamFailureKind::Interrupted:
      return "interrupted";
    case StreamFailureKind::Ended:
      return "ended";
  }
  return "interrupted";
}

std::ostream& operator<<(std::ostream& out, StreamFailureKind kind) { return out << to_string(kind); }

std::ostream& operator<<(std::ostream& out, const StreamFailure& failure) {
  return out << failure.message << " [" << failure.kind << "]";
}

}  // namespace macos_host::stream_error
