#pragma once
// A time source that moves only when told to, for driving timing rules with
// explicit instants. Every clock it hands out reads the same time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "transport/clock.hpp"

namespace transport::testing {

class ManualClock {
 public:
  explicit ManualClock(std::uint64_t start_us = 0)
      : now_(std::make_shared<std::atomic<std::uint64_t>>(start_us)) {}

  clock::MonotonicClock clock() const { return clock::MonotonicClock::driven_by(now_); }

  std::uint64_t now_us() const { return now_->load(); }
  void set_us(std::uint64_t us) { now_->store(us); }
  void advance(std::chrono::microseconds by) { now_->fetch_add(static_cast<std::uint64_t>(by.count())); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> now_;
};

}  // namespace transport::testing
