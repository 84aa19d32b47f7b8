#pragma once
// Why a screen capture stream failed or did not start, sorted into the three
// reactions the capture pipeline, the session host and the display listing
// have: the permission is gone (stop and say so), the stream was ended on
// purpose (stop quietly), or anything else (restart it).

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace macos_host::stream_error {

// The error domain of ScreenCaptureKit's stream errors.
inline constexpr std::string_view kStreamErrorDomain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
inline constexpr std::int64_t kUserDeclined = -3801;
inline constexpr std::int64_t kMissingEntitlements = -3803;
inline constexpr std::int64_t kStoppedByUser = -3817;

enum class StreamFailureKind : std::uint8_t { PermissionWithdrawn, Interrupted, Ended };

struct StreamFailure {
  StreamFailureKind kind = StreamFailureKind::Interrupted;
  std::string message;  // one line

  bool operator==(const StreamFailure&) const = default;
};

// The kind of an error by its domain and code: in the stream error domain
// the user declining is PermissionWithdrawn, a stop by the user or missing
// entitlements Ended; every other code and every other domain Interrupted.
StreamFailureKind failure_kind(std::string_view domain, std::int64_t code);

// A failure from a platform error's localised description, domain and code:
// its message is "{description} ({domain} {code})", so even an error without
// a description says where it came from.
StreamFailure stream_failure(std::string_view description, std::string_view domain, std::int64_t code);

std::string_view to_string(StreamFailureKind kind);
std::ostream& operator<<(std::ostream& out, StreamFailureKind kind);
std::ostream& operator<<(std::ostream& out, const StreamFailure& failure);

}  // namespace macos_host::stream_error
