#include "telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace telemetry {
namespace {

TEST(LatencyRecorder, EmptyHasNoSummary) {
  LatencyRecorder r(4);
  EXPECT_FALSE(r.summary().has_value());
}

TEST(LatencyRecorder, SummaryTable) {
  struct Case {
    std::string name;
    std::size_t bound;
    std::vector<std::uint64_t> samples;
    LatencySummary want;
  };
  std::vector<std::uint64_t> one_to_twenty(20);
  std::iota(one_to_twenty.begin(), one_to_twenty.end(), 1);
  std::vector<std::uint64_t> twenty_to_one(one_to_twenty.rbegin(), one_to_twenty.rend());
  const Case kCases[] = {
      {"one sample is every percentile", 8, {7}, {1, 7.0, 7, 7, 7, 7}},
      // Ranks ceil(20*p/100): the 10th, 19th and 20th samples.
      {"twenty samples take ranks 10, 19, 20", 100, one_to_twenty, {20, 10.5, 10, 19, 20, 20}},
      {"order of arrival does not matter", 100, twenty_to_one, {20, 10.5, 10, 19, 20, 20}},
      // 4 overwrites the oldest (1): the recorder holds 4, 2, 3.
      {"a full recorder replaces the oldest", 3, {1, 2, 3, 4}, {3, 3.0, 3, 4, 4, 4}},
      {"the overwrite position wraps", 2, {1, 2, 3, 4, 5}, {2, 4.5, 4, 5, 5, 5}},
      {"a bound of 0 keeps one sample", 0, {9, 5}, {1, 5.0, 5, 5, 5, 5}},
      {"large samples do not overflow the mean", 4,
       {UINT64_MAX, UINT64_MAX}, {2, static_cast<double>(UINT64_MAX), UINT64_MAX, UINT64_MAX,
                                  UINT64_MAX, UINT64_MAX}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LatencyRecorder r(c.bound);
    for (auto v : c.samples) r.record(v);
    auto s = r.summary();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, c.want);
  }
}

TEST(LatencyRecorder, SummaryLeavesSamplesInPlace) {
  LatencyRecorder r(3);
  for (std::uint64_t v : {30, 10, 20}) r.record(v);
  ASSERT_TRUE(r.summary().has_value());
  // Still overwriting in arrival order: 40 replaces 30, the oldest.
  r.record(40);
  EXPECT_EQ(r.summary()->max_us, 40u);
  EXPECT_EQ(r.summary()->p50_us, 20u);
  EXPECT_EQ(r.size(), 3u);
}

}  // namespace
}  // namespace telemetry
