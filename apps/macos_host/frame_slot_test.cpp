#include "macos_host/frame_slot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace macos_host::frame_slot {
namespace {

using namespace std::chrono_literals;
using stream_error::StreamFailureKind;

// A frame whose copies share its picture, as a retained buffer does; the
// use count shows who still holds it.
using Frame = std::shared_ptr<int>;

TEST(FrameSlot, TheNewestFrameWinsAndEachReplacedOneIsCounted) {
  FrameSlot<Frame> slot;
  EXPECT_FALSE(*slot.current());  // nothing yet
  auto first = std::make_shared<int>(1);
  slot.publish(first);
  slot.publish(std::make_shared<int>(2));
  EXPECT_EQ(first.use_count(), 1);  // the slot let the replaced frame go
  auto taken = slot.wait_new(0us);
  ASSERT_TRUE(taken.ok() && *taken);
  EXPECT_EQ(***taken, 2);
  EXPECT_EQ(slot.replaced(), 1u);
  // Taken: no longer fresh, but still the current one.
  EXPECT_FALSE(*slot.wait_new(0us));
  EXPECT_EQ(**slot.current().value(), 2);
  slot.publish(std::make_shared<int>(3));
  EXPECT_EQ(**slot.current().value(), 3);  // current takes it as well
  EXPECT_FALSE(*slot.wait_new(0us));
  EXPECT_EQ(slot.replaced(), 1u);
}

TEST(FrameSlot, TheFirstFailureWinsOverFramesAndLaterFailures) {
  FrameSlot<Frame> slot;
  slot.publish(std::make_shared<int>(1));
  const StreamFailure first{StreamFailureKind::Interrupted, "the connection was interrupted"};
  slot.fail(first);
  slot.fail(StreamFailure{StreamFailureKind::Ended, "stopped"});
  slot.publish(std::make_shared<int>(2));
  auto waited = slot.wait_new(10s);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(), first);
  auto current = slot.current();
  ASSERT_FALSE(current.ok());
  EXPECT_EQ(current.error(), first);
}

TEST(FrameSlot, AWaiterWakesForAFrameOrAFailureFromAnotherThread) {
  for (bool fail : {false, true}) {
    FrameSlot<Frame> slot;
    FrameSlot<Frame>::Taken got = std::optional<Frame>();
    std::thread waiter([&] { got = slot.wait_new(60s); });
    // The waiter either is waiting already or finds it when it looks.
    if (fail) {
      slot.fail(StreamFailure{StreamFailureKind::PermissionWithdrawn, "declined"});
    } else {
      slot.publish(std::make_shared<int>(5));
    }
    waiter.join();
    if (fail) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, StreamFailureKind::PermissionWithdrawn);
    } else {
      ASSERT_TRUE(got.ok() && *got);
      EXPECT_EQ(***got, 5);
    }
  }
}

TEST(FrameSlot, WaitingForNothingEndsAtTheTimeLimit) {
  FrameSlot<Frame> slot;
  const auto began = std::chrono::steady_clock::now();
  auto none = slot.wait_new(20ms);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 20ms);
}

}  // namespace
}  // namespace macos_host::frame_slot
