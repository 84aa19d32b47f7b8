/*
 * Pins the exact display texts and the split between lost connections and other I/O failures,
 * building the errors mostly from errno values.
 */
#include "transport/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace transport::error {
namespace {

using protocol::error::ProtocolError;

TEST(TransportError, DisplayTexts) {
  struct Case {
    const char* shows;
    TransportError error;
    const char* text;
  };
  // The wording after "socket error: " in the first row comes from the system's message for
  // ETIMEDOUT, so that row depends on the platform's C library.
  const Case kCases[] = {
      {"io carries the system text", TransportError::io(base::IoError::from_errno(ETIMEDOUT)),
       "socket error: Connection timed out"},
      {"protocol carries the codec text", TransportError::protocol(ProtocolError::truncated()),
       "protocol error: message is truncated"},
      {"closed", TransportError::closed(), "connection closed by the peer"},
      {"no peer", TransportError::no_peer(), "no client address yet"},
      {"frame too large, size first, no digit grouping",
       TransportError::frame_too_large(5'000'000, 4'726'784),
       "frame of 5000000 bytes cannot be sent (1..=4726784)"},
      {"unauthenticated", TransportError::unauthenticated(), "a message failed authentication"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.error.text(), c.text) << c.shows;
    // Formatting goes through the fmt formatter specialization, a separate path that has to give
    // the same text.
    EXPECT_EQ(fmt::format("{}", c.error), c.text) << c.shows;
  }
}

TEST(TransportError, LostConnectionKindsBecomeClosed) {
  struct Case {
    int error_number;
    bool closed;
  };
  const Case kCases[] = {
      {ECONNRESET, true}, {ECONNABORTED, true}, {ENOTCONN, true},      {EPIPE, true},
      {ETIMEDOUT, false}, {EAGAIN, false},      {ECONNREFUSED, false}, {EIO, false},
  };
  for (const auto& c : kCases) {
    const auto e = closed_or_io(base::IoError::from_errno(c.error_number));
    const auto want = c.closed ? TransportError::Kind::Closed : TransportError::Kind::Io;
    EXPECT_EQ(e.kind(), want) << base::IoError::from_errno(c.error_number);
    // Only an Io error still carries the system's code; a Closed one has dropped its I/O error.
    if (!c.closed) {
      EXPECT_EQ(e.io_error().os_code, c.error_number);
    }
  }
  // End of stream has no errno value, so this error is built from its kind directly.
  EXPECT_EQ(closed_or_io(base::IoError(base::IoKind::UnexpectedEof, "early end")).kind(),
            TransportError::Kind::Closed);
}

}  // namespace
}  // namespace transport::error
