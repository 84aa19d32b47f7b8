#include "macos_host/encoder_state.hpp"

#include <gtest/gtest.h>

namespace macos_host::encoder_state {
namespace {

using namespace std::chrono_literals;
using Status = EncoderState::Status;

Instant at(std::chrono::nanoseconds t) { return host_core::instant::at(t); }

EncodedFrame frame(std::uint64_t capture_us, bool keyframe = false) {
  return EncodedFrame{base::Bytes{0, 0, 0, 1, 0x41}, capture_us, keyframe};
}

TEST(EncoderState, NineFramesBeforeAPollLoseTheOldestAndOweAKeyframe) {
  EncoderState s;
  for (std::uint64_t t = 1; t <= 9; ++t) s.submitted(t);
  for (std::uint64_t t = 1; t <= 9; ++t) s.output(frame(t), at(1ms));
  EXPECT_EQ(s.discarded_count(), 1u);
  EXPECT_EQ(s.queued(), 8u);
  EXPECT_EQ(s.pending(), 0u);
  EXPECT_TRUE(s.take_keyframe_owed());
  EXPECT_FALSE(s.take_keyframe_owed());  // once
  std::vector<std::uint64_t> order;
  while (auto f = s.take()) order.push_back(f->capture_us);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(EncoderState, TheStallClockRunsOnlyWhileFramesAreInsideAndRestartsAtProgress) {
  EncoderState s;
  EXPECT_EQ(s.check(at(0s)), Status::Running);  // nothing inside: no clock
  s.submitted(10);
  s.submitted(20);
  s.submitted(30);
  EXPECT_EQ(s.check(at(5s)), Status::Running);  // the clock starts here
  s.dropped(10, at(6s));                       // progress: it restarts
  EXPECT_EQ(s.check(at(7999ms)), Status::Running);
  s.output(frame(20), at(7999ms));
  s.take();
  EXPECT_EQ(s.check(at(9998ms)), Status::Running);
  // Nothing inside for a while clears the clock; new frames start it again.
  s.dropped(30, at(9999ms));
  EXPECT_EQ(s.check(at(20s)), Status::Running);
  s.submitted(40);
  s.submitted(50);
  EXPECT_EQ(s.check(at(30s)), Status::Running);
  EXPECT_EQ(s.check(at(32s + 40ms)), Status::Stalled);
  EXPECT_EQ(s.failure(), "stalled: encoder made no progress for 2.0 s (2 frames inside)");
  // Final: a later output is still queued and handed out, the status stays.
  s.output(frame(40), at(33s));
  EXPECT_EQ(s.check(at(34s)), Status::Stalled);
  ASSERT_TRUE(s.take());
  EXPECT_EQ(s.dropped_count(), 2u);
}

TEST(EncoderState, TheFirstFailureStays) {
  EncoderState s;
  s.submitted(1);
  s.submitted(2);
  s.submitted(3);
  s.output(frame(1, true), at(1ms));
  s.failed(2, "encoding a frame failed: OSStatus -12911", at(2ms));
  s.failed(3, "a second failure", at(3ms));
  EXPECT_EQ(s.status(), Status::Failed);
  EXPECT_EQ(s.check(at(10s)), Status::Failed);
  EXPECT_EQ(s.failure(), "failed: encoding a frame failed: OSStatus -12911");
  EXPECT_EQ(s.pending(), 0u);
  ASSERT_TRUE(s.take());  // the frame before the failure is still there
  // A stall cannot follow a failure.
  s.submitted(4);
  EXPECT_EQ(s.check(at(20s)), Status::Failed);
}

TEST(EncoderState, OnlyFramesInsideCountAsDroppedAndTheFirstEqualEntryLeaves) {
  EncoderState s;
  s.submitted(7);
  s.submitted(7);
  s.dropped(7, at(0s));
  s.dropped(8, at(0s));  // never submitted
  EXPECT_EQ(s.dropped_count(), 1u);
  EXPECT_EQ(s.pending(), 1u);
  s.output(frame(7), at(0s));
  EXPECT_EQ(s.pending(), 0u);
}

}  // namespace
}  // namespace macos_host::encoder_state
