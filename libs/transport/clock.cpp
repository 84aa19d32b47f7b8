#include "transport/clock.hpp"

#include <utility>

namespace transport::clock {

MonotonicClock::MonotonicClock() : start_(std::chrono::steady_clock::now()) {}

MonotonicClock MonotonicClock::driven_by(std::shared_ptr<const std::atomic<std::uint64_t>> source) {
  MonotonicClock clock;
  clock.source_ = std::move(source);
  return clock;
}

std::uint64_t MonotonicClock::now_us() const {
  if (source_) return source_->load(std::memory_order_acquire);
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (ns <= 0) return 0;
  // A signed 64-bit count of nanoseconds divided by 1000 always fits, so the
  // saturation the contract promises can never be reached here.
  return static_cast<std::uint64_t>(ns) / 1000;
}

}  // namespace transport::clock
