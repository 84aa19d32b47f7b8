#include "macos_host/stream_error.hpp"

#include <gtest/gtest.h>

namespace macos_host::stream_error {
namespace {

TEST(StreamFailure, KindAndMessageFromAPlatformError) {
  constexpr std::string_view kDomain = kStreamErrorDomain;
  struct Case {
    const char* name;
    std::string_view description;
    std::string_view domain;
    std::int64_t code;
    StreamFailureKind kind;
    std::string message;
  };
  const Case kCases[] = {
      {"user declined", "The user declined TCCs for application, window, display capture", kDomain, -3801,
       StreamFailureKind::PermissionWithdrawn,
       "The user declined TCCs for application, window, display capture "
       "(com.apple.ScreenCaptureKit.SCStreamErrorDomain -3801)"},
      {"the same code in another domain", "Declined", "NSOSStatusErrorDomain", -3801,
       StreamFailureKind::Interrupted, "Declined (NSOSStatusErrorDomain -3801)"},
      {"a domain that only starts alike", "x", "com.apple.ScreenCaptureKit.SCStreamErrorDomainX", -3801,
       StreamFailureKind::Interrupted, "x (com.apple.ScreenCaptureKit.SCStreamErrorDomainX -3801)"},
      {"stopped by the user", "Stream was stopped by the user", kDomain, -3817, StreamFailureKind::Ended,
       "Stream was stopped by the user (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3817)"},
      {"missing entitlements", "Missing entitlements", kDomain, -3803, StreamFailureKind::Ended,
       "Missing entitlements (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3803)"},
      {"any other stream code", "Failed to find any displays", kDomain, -3815, StreamFailureKind::Interrupted,
       "Failed to find any displays (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3815)"},
      {"empty description keeps domain and code", "", kDomain, -3805, StreamFailureKind::Interrupted,
       " (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3805)"},
      {"positive codes are other codes", "", kDomain, 3801, StreamFailureKind::Interrupted,
       " (com.apple.ScreenCaptureKit.SCStreamErrorDomain 3801)"},
  };
  for (const auto& c : kCases) {
    const StreamFailure failure = stream_failure(c.description, c.domain, c.code);
    EXPECT_EQ(failure.kind, c.kind) << c.name;
    EXPECT_EQ(failure.message, c.message) << c.name;
    EXPECT_EQ(failure_kind(c.domain, c.code), c.kind) << c.name;
  }
}

}  // namespace
}  // namespace macos_host::stream_error
