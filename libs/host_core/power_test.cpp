/*
 * Checks that PowerHold pairs a successful acquire with one release, whether the hold is dropped,
 * moved or assigned over, and that a failed acquire is followed by none. A counting fake takes the
 * platform's place, and the tests keep their own shared pointer to it so the counts can be read
 * after the hold is gone.
 */
#include "host_core/power.hpp"

#include <gtest/gtest.h>

namespace host_core::power {
namespace {

class CountingAssertion : public PowerAssertion {
 public:
  explicit CountingAssertion(bool fail) : fail_(fail) {}
  base::Result<void, std::string> acquire() override {
    // Counted before the failure check, so a refused attempt also shows as acquired = 1.
    ++acquired;
    if (fail_) return base::Err{std::string("IOPMAssertionCreateWithName failed with IOReturn 5")};
    return base::ok;
  }
  void release() override { ++released; }

  int acquired = 0;
  int released = 0;

 private:
  bool fail_;
};

TEST(PowerHold, ReleasesOnceAfterSuccess) {
  auto assertion = std::make_shared<CountingAssertion>(false);
  {
    PowerHold hold = PowerHold::acquire(assertion);
    EXPECT_TRUE(hold.held());
    EXPECT_FALSE(hold.error().has_value());
    PowerHold moved = std::move(hold);  // the hold moves; release still happens once
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(assertion->released, 0);
  }
  EXPECT_EQ(assertion->acquired, 1);
  EXPECT_EQ(assertion->released, 1);
}

TEST(PowerHold, FailedAcquireKeepsTheTextAndReleasesNothing) {
  auto assertion = std::make_shared<CountingAssertion>(true);
  {
    PowerHold hold = PowerHold::acquire(assertion);
    EXPECT_FALSE(hold.held());
    EXPECT_EQ(hold.error(), "IOPMAssertionCreateWithName failed with IOReturn 5");
  }
  EXPECT_EQ(assertion->acquired, 1);
  EXPECT_EQ(assertion->released, 0);
}

TEST(PowerHold, AssigningOverAHoldReleasesIt) {
  auto first = std::make_shared<CountingAssertion>(false);
  auto second = std::make_shared<CountingAssertion>(false);
  PowerHold hold = PowerHold::acquire(first);
  // `hold` is still in scope at the checks below, so the second assertion stays at 0.
  hold = PowerHold::acquire(second);
  EXPECT_EQ(first->released, 1);
  EXPECT_EQ(second->released, 0);
}

}  // namespace
}  // namespace host_core::power
