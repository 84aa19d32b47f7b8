#include "transport/clock.hpp"

#include <gtest/gtest.h>

#include "transport/testing/manual_clock.hpp"

namespace transport::clock {
namespace {

TEST(MonotonicClock, CopiesShareTheStartAndNeverGoBack) {
  const MonotonicClock clock;
  const MonotonicClock copy = clock;
  const std::uint64_t a = clock.now_us();
  const std::uint64_t b = copy.now_us();
  const std::uint64_t c = clock.now_us();
  EXPECT_LE(a, b);
  EXPECT_LE(b, c);
  // A clock made later starts later: it reads less than the earlier one.
  const MonotonicClock later;
  EXPECT_LE(later.now_us(), clock.now_us());
}

TEST(MonotonicClock, DrivenClockReadsItsSource) {
  testing::ManualClock manual(42);
  const MonotonicClock clock = manual.clock();
  const MonotonicClock copy = clock;
  EXPECT_EQ(clock.now_us(), 42u);
  manual.advance(std::chrono::milliseconds(3));
  EXPECT_EQ(copy.now_us(), 3042u);
  manual.set_us(7);
  EXPECT_EQ(clock.now_us(), 7u);
}

}  // namespace
}  // namespace transport::clock
