/*
 * Feeds short made-up sessions into EncodedSeries and compares the finished rows with values
 * worked out by hand. The cases cover targets that span seconds, rounding, saturation, times out
 * of order and the eight-hour limit. Each series is moved into finish, which may be called only on
 * an rvalue, so every case builds its own.
 */
#include "host_core/encoded_series.hpp"

#include <gtest/gtest.h>

namespace host_core::encoded_series {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// second, duration_ms, frames, keyframes, bytes, encoded_kbps, target_kbps, lowest
EncodedSecond row(std::uint32_t second, std::uint32_t duration_ms, std::uint32_t frames,
                  std::uint32_t keyframes, std::uint64_t bytes, std::uint32_t encoded_kbps,
                  std::uint32_t target_kbps, std::uint32_t lowest) {
  return {second, duration_ms, frames, keyframes, bytes, encoded_kbps, target_kbps, lowest};
}

// 8000 is in force from 0.5 s to 1.5 s and 4000 from there to the end. Second 1 therefore has half
// of each, a mean of 6000 with 4000 as the lowest. Its 25,000 bytes make second 0 run at 200,000
// bits / 1000 ms = 200 kbit/s.
TEST(EncodedSeries, TargetsAreAccountedAcrossSeconds) {
  EncodedSeries s;
  s.set_target(milliseconds(500), 8000);
  s.set_target(milliseconds(1500), 4000);
  s.record_frame(milliseconds(100), 25'000, true);
  s.record_frame(milliseconds(2100), 1'000, false);
  s.record_frame(milliseconds(2200), 1'000, false);
  auto rows = std::move(s).finish(milliseconds(2250));
  const std::vector<EncodedSecond> want = {
      // Only 0.5 s of second 0 had a target: the mean is over that half.
      row(0, 1000, 1, 1, 25'000, 200, 8000, 8000),
      row(1, 1000, 0, 0, 0, 0, 6000, 4000),
      // 2,000 bytes in 250 ms is 64 kbit/s.
      row(2, 250, 2, 0, 2'000, 64, 4000, 4000),
  };
  EXPECT_EQ(rows, want);
}

// No case sets a target, so the last two columns stay 0. The shortest rows last 1 ms, which makes
// their rates look high: 10 bytes are 80 bits in 1 ms, so 80 kbit/s. The saturating case stops
// twice, first when the bytes are multiplied by 8 and then when the rate is cut to 32 bits.
TEST(EncodedSeries, RowsAndEnds) {
  struct Frame {
    microseconds at;
    std::uint64_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    microseconds end;
    std::vector<EncodedSecond> want;
  };
  const Case kCases[] = {
      {"ending on a whole second gives whole rows", {}, seconds(3),
       {row(0, 1000, 0, 0, 0, 0, 0, 0), row(1, 1000, 0, 0, 0, 0, 0, 0),
        row(2, 1000, 0, 0, 0, 0, 0, 0)}},
      {"ending at 0 gives no row", {}, microseconds(0), {}},
      {"a frame at 0 still gives its row", {{microseconds(0), 10}}, microseconds(0),
       {row(0, 1, 1, 0, 10, 80, 0, 0)}},
      {"a short session lasts at least 1 ms", {}, microseconds(500), {row(0, 1, 0, 0, 0, 0, 0, 0)}},
      {"a skipped second is listed", {{milliseconds(2500), 100}}, seconds(3),
       {row(0, 1000, 0, 0, 0, 0, 0, 0), row(1, 1000, 0, 0, 0, 0, 0, 0),
        row(2, 1000, 1, 0, 100, 1, 0, 0)}},
      // 47 bytes in 250 ms: 376 bits / 250 ms = 1.504, rounded to 2.
      {"encoded rate rounds to nearest", {{milliseconds(100), 47}}, milliseconds(250),
       {row(0, 250, 1, 0, 47, 2, 0, 0)}},
      {"a frame past the end has a 1 ms row", {{seconds(2), 1}}, seconds(1),
       {row(0, 1000, 0, 0, 0, 0, 0, 0), row(1, 1, 0, 0, 0, 0, 0, 0), row(2, 1, 1, 0, 1, 8, 0, 0)}},
      {"a negative time is not recorded", {{microseconds(-1), 99}}, microseconds(0), {}},
      {"encoded rate saturates", {{milliseconds(1), UINT64_MAX}}, seconds(1),
       {row(0, 1000, 1, 0, UINT64_MAX, UINT32_MAX, 0, 0)}},
  };
  for (const auto& c : kCases) {
    EncodedSeries s;
    for (const auto& f : c.frames) s.record_frame(f.at, f.bytes, false);
    EXPECT_EQ(std::move(s).finish(c.end), c.want) << c.name;
  }
}

// Each set_target closes the stretch of the one before it, and finish closes the last. The
// products add up to 750 + 250 + 1000 = 2000 kbit over one second.
TEST(EncodedSeries, LowestAndMeanWithinOneSecond) {
  EncodedSeries s;
  s.set_target(microseconds(0), 3000);
  s.set_target(milliseconds(250), 1000);
  s.set_target(milliseconds(500), 2000);
  // 0.25 s at 3000, 0.25 s at 1000, 0.5 s at 2000: mean 2000, lowest 1000.
  auto rows = std::move(s).finish(seconds(1));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].target_kbps, 2000u);
  EXPECT_EQ(rows[0].lowest_target_kbps, 1000u);
}

TEST(EncodedSeries, TargetRoundsHalvesUp) {
  EncodedSeries s;
  s.set_target(microseconds(0), 1);
  s.set_target(microseconds(500'000), 2);
  // (1 x 0.5 s + 2 x 0.5 s) / 1 s = 1.5, which rounds to 2.
  EXPECT_EQ(std::move(s).finish(seconds(1))[0].target_kbps, 2u);
}

// The mark already stands at 2 s when the report for 1 s comes, so the 1000 has no time to be
// charged for and the mark stays. The 500 replaces it and covers all of second 2, which is why
// 1000 shows up neither in the mean nor as the lowest.
TEST(EncodedSeries, AnEarlierTargetChangeDoesNotRewindTheAccounting) {
  EncodedSeries s;
  s.set_target(seconds(2), 1000);
  s.set_target(seconds(1), 500);  // late report: accounted from 2 s on
  auto rows = std::move(s).finish(seconds(3));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].target_kbps, 0u);
  EXPECT_EQ(rows[2].target_kbps, 500u);
  EXPECT_EQ(rows[2].lowest_target_kbps, 500u);
}

// The session ends an hour past the limit, yet the target is charged only up to the limit and the
// vector stays at 28,800 buckets. The frame one microsecond before the limit falls in the last
// bucket, 28,799, which counts as a whole second because the end lies beyond it.
TEST(EncodedSeries, StopsAtEightHours) {
  const auto last = seconds(EncodedSeries::kMaxSeconds);
  EncodedSeries s;
  s.set_target(last - milliseconds(500), 100);
  s.record_frame(last - microseconds(1), 10, true);
  s.record_frame(last, 10, true);                // second 28,800: not kept
  auto rows = std::move(s).finish(last + seconds(3600));
  ASSERT_EQ(rows.size(), EncodedSeries::kMaxSeconds);
  EXPECT_EQ(rows.back().frames, 1u);
  EXPECT_EQ(rows.back().target_kbps, 100u);
  EXPECT_EQ(rows.back().duration_ms, 1000u);
}

}  // namespace
}  // namespace host_core::encoded_series
