#pragma once
// Instants of a session: nanoseconds since the origin of the session's
// monotonic clock. Frame intervals need nanoseconds (16,666,666 ns at 60 Hz);
// the clock itself counts microseconds, so every instant read from it is a
// whole microsecond. Tests make instants from plain durations.

#include <chrono>
#include <cstdint>

#include "transport/clock.hpp"

namespace host_core::instant {

struct SessionClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<SessionClock>;
  static constexpr bool is_steady = true;
};

using Instant = SessionClock::time_point;

// The instant `since_origin` after the clock's origin.
constexpr Instant at(std::chrono::nanoseconds since_origin) { return Instant(since_origin); }

inline Instant now(const transport::clock::MonotonicClock& clock) {
  return Instant(std::chrono::microseconds(static_cast<std::int64_t>(clock.now_us())));
}

}  // namespace host_core::instant
