#pragma once
// The host's one microsecond time base. Capture times, the capture time in
// every fragment, clock echoes and every timing rule of the sender read copies
// of one clock, so they can be compared with each other.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace transport::clock {

// Microseconds since the clock was made. Copies measure from the same instant.
// Cheap to copy and safe to read from any thread.
class MonotonicClock {
 public:
  // A clock that starts now, on the system's steady clock.
  MonotonicClock();

  // A clock whose time is whatever `source` holds (microseconds). Lets tests
  // and simulations drive every timing rule explicitly; copies share it.
  static MonotonicClock driven_by(std::shared_ptr<const std::atomic<std::uint64_t>> source);

  // Whole microseconds since the start, rounded down; saturates at the
  // largest 64-bit value.
  std::uint64_t now_us() const;

 private:
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<const std::atomic<std::uint64_t>> source_;
};

}  // namespace transport::clock
