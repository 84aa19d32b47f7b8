/*
 * Tests the codec pool by playing short histories of sessions and failures against it and checking
 * verdict, offer and count after every step. Each history starts with a fresh pool, and its steps
 * build on one another, so their order matters. The judging of sessions and the wording of
 * verdicts are tested apart from the pool.
 */
#include "macos_host/codec_pool.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace macos_host::codec_pool {
namespace {

using protocol::Codec;
using V = EncoderVerdict;
using O = SessionOutcome;
using namespace std::chrono_literals;

// The preference order for the pools below; the probe results are given separately and may hold
// fewer codecs.
const std::vector<Codec> kAuto = {Codec::Av1, Codec::Hevc, Codec::H264};

TEST(CodecPool, OfferedFollowsTheOrderNotTheProbe) {
  CodecPool pool({Codec::H264, Codec::Hevc}, kAuto);
  EXPECT_EQ(pool.offered(), (std::vector<Codec>{Codec::Hevc, Codec::H264}));
  EXPECT_EQ(pool.order(), kAuto);
}

// Each step: what happened to which codec, the verdict, and what is offered after.
struct Step {
  Codec codec;
  std::optional<O> outcome;  // none: failed at open
  // None when the step calls for no action, as after a healthy or a short session.
  std::optional<V> verdict;
  std::vector<Codec> offered_after;
  // The count for this step's codec alone. It reads 0 after a drop, because dropping a codec also
  // forgets its failures.
  std::uint32_t count_after;
};

struct Case {
  const char* name;
  std::vector<Codec> available;
  std::vector<Step> steps;
};

// In the second history the counts run 1, 2, and the third failure reaches the limit of 3, so hevc
// is dropped and its count reads 0. In the last one hevc is already gone when it fails again: it
// cannot be dropped twice, so it counts from 1 and gets Retrying, while h264 keeps its own count.
const Case kCases[] = {
    {"an open failure drops a codec while another is offered",
     {Codec::Hevc, Codec::H264},
     {{Codec::Hevc, std::nullopt, V::NoLongerOffered, {Codec::H264}, 0}}},
    {"a failure after a good run is tolerated twice, then drops the codec",
     {Codec::Hevc, Codec::H264},
     {{Codec::Hevc, O::FailedAfterGoodRun, V::Retrying, {Codec::Hevc, Codec::H264}, 1},
      {Codec::Hevc, O::FailedAfterGoodRun, V::Retrying, {Codec::Hevc, Codec::H264}, 2},
      {Codec::Hevc, O::FailedAfterGoodRun, V::NoLongerOffered, {Codec::H264}, 0}}},
    {"the last codec retries twice and keeps failing from the third time, still offered",
     {Codec::H264},
     {{Codec::H264, std::nullopt, V::Retrying, {Codec::H264}, 1},
      {Codec::H264, O::FailedEarly, V::Retrying, {Codec::H264}, 2},
      {Codec::H264, std::nullopt, V::KeepsFailing, {Codec::H264}, 3},
      {Codec::H264, O::FailedAfterGoodRun, V::KeepsFailing, {Codec::H264}, 4}}},
    {"a healthy session forgets the count, a short one leaves it",
     {Codec::H264},
     {{Codec::H264, std::nullopt, V::Retrying, {Codec::H264}, 1},
      {Codec::H264, O::Short, std::nullopt, {Codec::H264}, 1},
      {Codec::H264, std::nullopt, V::Retrying, {Codec::H264}, 2},
      {Codec::H264, O::Healthy, std::nullopt, {Codec::H264}, 0},
      {Codec::H264, std::nullopt, V::Retrying, {Codec::H264}, 1}}},
    {"a codec no longer offered counts as the last one",
     {Codec::Hevc, Codec::H264},
     {{Codec::Hevc, std::nullopt, V::NoLongerOffered, {Codec::H264}, 0},
      {Codec::Hevc, std::nullopt, V::Retrying, {Codec::H264}, 1},
      {Codec::H264, std::nullopt, V::Retrying, {Codec::H264}, 1}}},
};

TEST(CodecPool, VerdictsFollowTheFailures) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CodecPool pool(c.available, kAuto);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      // A failure at open has no session to judge, so it skips record() and is reported as one
      // without a good run.
      const std::optional<V> verdict =
          s.outcome ? pool.record(s.codec, *s.outcome) : std::optional<V>(pool.encoder_failed(s.codec, false));
      EXPECT_EQ(verdict, s.verdict);
      EXPECT_EQ(pool.offered(), s.offered_after);
      EXPECT_EQ(pool.failures(s.codec), s.count_after);
    }
  }
}

TEST(CodecPool, SessionsAreJudgedByFramesAndWholeSeconds) {
  struct J {
    bool failed;
    double duration_s;
    std::uint64_t frames;
    O outcome;
  };
  // The rows sit on both sides of each limit: 100 frames are enough after 1 s, 99 need 10 whole
  // seconds, and no length helps with 0 frames. A negative length counts as 0 s, so 50 frames are
  // then too few.
  const J cases[] = {
      {false, 1.0, 100, O::Healthy},           {false, 9.9999999996, 99, O::Healthy},  // rounds up to 10 s
      {false, 9.99, 99, O::Short},             {false, 30.0, 0, O::Short},
      {true, 0.5, 100, O::FailedAfterGoodRun}, {true, 12.0, 1, O::FailedAfterGoodRun},
      {true, 12.0, 0, O::FailedEarly},         {true, -5.0, 50, O::FailedEarly},
  };
  for (const J& j : cases) {
    SCOPED_TRACE(j.duration_s);
    EXPECT_EQ(judge(j.failed, whole_seconds(j.duration_s), j.frames), j.outcome);
  }
  EXPECT_EQ(whole_seconds(std::numeric_limits<double>::quiet_NaN()), 0s);
  // Far beyond what 64-bit nanoseconds can hold, so it gives 0 and not a very long session.
  EXPECT_EQ(whole_seconds(1e300), 0s);
  EXPECT_EQ(whole_seconds(2.7), 2s);
}

TEST(CodecPool, VerdictTexts) {
  EXPECT_EQ(verdict_text(V::Retrying, Codec::H264, "x"), "the h264 encoder failed (x); retrying");
  EXPECT_EQ(verdict_text(V::NoLongerOffered, Codec::Hevc, "x"), "the hevc encoder failed (x); hevc is no longer offered");
  EXPECT_EQ(verdict_text(V::KeepsFailing, Codec::Av1, "x"), "the av1 encoder keeps failing: x");
}

}  // namespace
}  // namespace macos_host::codec_pool
