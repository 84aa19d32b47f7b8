#include "transport/congestion.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace transport::congestion {
namespace {

using protocol::video::ReceiverReport;

constexpr std::uint64_t kSec = 1'000'000;
constexpr std::uint64_t kMs = 1'000;

// A report over one second in which the device received `received_kbps`.
ReceiverReport report(std::uint32_t received_kbps, std::uint32_t expected = 0, std::uint32_t lost = 0) {
  ReceiverReport r;
  r.interval_us = 1'000'000;
  r.bytes_received = received_kbps * 125;  // kbit/s over 1 s, in bytes
  r.fragments_expected = expected;
  r.fragments_lost = lost;
  r.frame_timeout_ms = 150;
  return r;
}

ReceiverReport with_delay(ReceiverReport r, std::uint16_t samples, std::uint32_t delay_min_us) {
  r.delay_samples = samples;
  r.delay_min_us = delay_min_us;
  r.delay_max_us = delay_min_us;
  return r;
}

// Bytes that make the sent rate `kbps` over one second.
constexpr std::uint64_t sent_over_a_second(std::uint64_t kbps) { return kbps * 125; }

TEST(RateConfig, ForStreamScalesTheStartByArea) {
  struct Case {
    const char* shows;
    std::uint32_t floor, ceiling, width, height;
    RateConfig config;
  };
  const Case kCases[] = {
      {"720p starts at 8000", 1000, 20000, 1280, 720, {1000, 20000, 8000}},
      {"a large panel is clamped to the ceiling", 1000, 20000, 2732, 2048, {1000, 20000, 20000}},
      {"VGA scales down, rounded down", 1000, 20000, 640, 480, {1000, 20000, 2666}},
      {"a tiny stream starts at the floor", 1000, 20000, 160, 90, {1000, 20000, 1000}},
      {"zero bounds become 1", 0, 0, 1280, 720, {1, 1, 1}},
      {"a floor above the ceiling is lowered to it", 5000, 3000, 1280, 720, {3000, 3000, 3000}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(RateConfig::for_stream(c.floor, c.ceiling, c.width, c.height), c.config) << c.shows;
  }
}

TEST(RateController, DecreaseFactorFollowsLossAndDelay) {
  struct Case {
    const char* shows;
    std::uint32_t received_kbps;
    std::uint32_t expected, lost;
    std::uint32_t rate_after;
  };
  const Case kCases[] = {
      {"10 percent loss keeps the factor at 0.85", 6000, 100, 10, 5100},
      {"40 percent loss lowers the factor to 0.8", 6000, 100, 40, 4800},
      {"90 percent loss: 1 - loss / 2", 6000, 100, 90, 3300},
      {"losing everything halves", 6000, 100, 100, 3000},
      {"a received rate below half the target counts as half", 1000, 100, 10, 3400},
      {"a received rate above the target counts as the target", 30000, 100, 10, 6800},
      {"5 percent loss is not congestion", 6000, 100, 5, 8000},
      {"19 expected fragments are too few to judge", 6000, 19, 19, 8000},
  };
  for (const Case& c : kCases) {
    RateController rc({1000, 20000, 8000}, 0);
    // No increase either: the received rate caps it only when below the target.
    const auto d = rc.on_report(report(c.received_kbps, c.expected, c.lost), 100 * kMs);
    if (c.rate_after == 8000) {
      EXPECT_EQ(rc.stats(100 * kMs).decreases, 0u) << c.shows;
    } else {
      EXPECT_EQ(d.target_kbps, c.rate_after) << c.shows;
      EXPECT_EQ(d.frame_rate_divisor, 1u) << c.shows;
    }
  }
}

TEST(RateController, QueuingDelayAboveOneHundredMsUsesFactorPointSeven) {
  RateController rc({1000, 20000, 8000}, 0);
  rc.on_report(with_delay(report(0), 3, 10'000), 1 * kSec);
  rc.add_sent_bytes(sent_over_a_second(8000));
  const auto d = rc.on_report(with_delay(report(6000), 3, 140'000), 2 * kSec);
  EXPECT_EQ(d.target_kbps, 4200u);  // 6000 x 0.7
}

TEST(RateController, DelayCongestionNeedsSamplesAndAPathInUse) {
  struct Case {
    const char* shows;
    std::uint16_t samples;
    std::uint64_t sent_kbps;  // during the second report's interval
    bool decreased;
  };
  const Case kCases[] = {
      {"two samples never judge delay", 2, 8000, false},
      {"queuing while sending under half the target is not congestion", 3, 3999, false},
      {"queuing while using half the target is congestion", 3, 4000, true},
  };
  for (const Case& c : kCases) {
    RateController rc({1000, 20000, 8000}, 0);
    rc.on_report(with_delay(report(0), c.samples, 10'000), 1 * kSec);
    rc.add_sent_bytes(sent_over_a_second(c.sent_kbps));
    rc.on_report(with_delay(report(0), c.samples, 40'000), 2 * kSec);  // 30 ms of queuing
    EXPECT_EQ(rc.stats(2 * kSec).decreases, c.decreased ? 1u : 0u) << c.shows;
  }
}

TEST(RateController, FallingQueuingDelayIsNotCongestion) {
  RateController rc({1000, 20000, 8000}, 0);
  struct Step {
    const char* shows;
    std::uint64_t at_us;
    std::uint32_t delay_min_us;
    std::uint64_t decreases;
  };
  const Step kSteps[] = {
      {"sets the window's minimum", 1 * kSec, 10'000, 0},
      {"40 ms of queuing", 2 * kSec, 50'000, 1},
      {"3 ms lower than before: draining, not congestion", 3 * kSec, 47'000, 1},
      {"1 ms lower: still congestion", 4 * kSec, 46'000, 2},
  };
  for (const Step& s : kSteps) {
    rc.add_sent_bytes(sent_over_a_second(20000));
    rc.on_report(with_delay(report(0), 3, s.delay_min_us), s.at_us);
    EXPECT_EQ(rc.stats(s.at_us).decreases, s.decreases) << s.shows;
  }
}

TEST(RateController, DelayWindowForgetsAfterFifteenSeconds) {
  RateController rc({1000, 20000, 8000}, 0);
  rc.on_report(with_delay(report(0), 3, 10'000), 1 * kSec);
  rc.on_report(with_delay(report(0), 3, 60'000), 2 * kSec);  // idle path: no decrease
  rc.on_report(with_delay(report(0), 3, 60'000), 16 * kSec + 1);
  // The 10 ms sample is gone, so the 60 ms baseline shows no queuing.
  EXPECT_EQ(rc.last_queuing_delay_us(), 0);
}

TEST(RateController, TwoCongestedReportsWithinHalfASecondDecreaseOnce) {
  RateController rc({1000, 20000, 8000}, 0);
  EXPECT_EQ(rc.on_report(report(8000, 100, 10), 1 * kSec).target_kbps, 6800u);
  EXPECT_EQ(rc.on_report(report(8000, 100, 10), 1 * kSec + 300 * kMs).target_kbps, 6800u);
  EXPECT_EQ(rc.on_report(report(8000, 100, 10), 1 * kSec + 500 * kMs).target_kbps, 5780u);
  EXPECT_EQ(rc.stats(2 * kSec).decreases, 2u);
}

TEST(RateController, BelowTheFloorTheFrameRateIsDivided) {
  RateController rc({1000, 20000, 1000}, 0);
  struct Step {
    const char* shows;
    std::uint32_t received_kbps;
    RateDecision decision;
  };
  const Step kSteps[] = {
      {"600 needs divisor 2", 706, {600, 2}},
      {"300 needs divisor 4", 353, {300, 4}},
      {"never below a quarter of the floor", 0, {250, 4}},
      {"at the lowest rate nothing changes", 0, {250, 4}},
  };
  std::uint64_t at = 0;
  for (const Step& s : kSteps) {
    at += kSec;
    EXPECT_EQ(rc.on_report(report(s.received_kbps, 100, 10), at), s.decision) << s.shows;
  }
  const RateStats stats = rc.stats(at);
  EXPECT_EQ(stats.decreases, 3u);
  EXPECT_EQ(stats.frame_rate_reductions, 2u);
  EXPECT_EQ(stats.highest_frame_rate_divisor, 4u);
  EXPECT_EQ(stats.lowest_kbps, 250u);
}

TEST(RateController, IncreaseIsEightPercentCappedByReceivedRate) {
  struct Case {
    const char* shows;
    std::uint32_t received_kbps;
    std::uint32_t rate_after;
  };
  const Case kCases[] = {
      {"clear path: 1.08 R", 20000, 8640},
      {"1.5 x received when lower but above R", 5500, 8250},
      {"never below R", 5000, 8000},
  };
  for (const Case& c : kCases) {
    RateController rc({1000, 20000, 8000}, 0);
    EXPECT_EQ(rc.on_report(report(c.received_kbps), kSec).target_kbps, c.rate_after) << c.shows;
  }
}

TEST(RateController, HoldsOnModerateLossOrDelayAndAfterADecrease) {
  RateController rc({1000, 20000, 8000}, 0);
  EXPECT_EQ(rc.on_report(report(20000, 100, 2), 1 * kSec).target_kbps, 8000u);  // 2 percent
  EXPECT_EQ(rc.on_report(report(20000, 100, 10), 2 * kSec).target_kbps, 6800u);
  EXPECT_EQ(rc.on_report(report(20000), 2 * kSec + 999 * kMs).target_kbps, 6800u);
  EXPECT_EQ(rc.on_report(report(20000), 3 * kSec).target_kbps, 7004u);  // 1.03 R near the last decrease
}

struct Step {
  std::uint64_t at_us;
  std::uint32_t received_kbps;
  std::uint32_t lost;  // of 100 expected; 0 means a clean report of none expected
  RateDecision decision;
};

void run_steps(RateController& rc, const std::vector<Step>& steps, std::uint64_t sent_per_report) {
  for (const Step& s : steps) {
    rc.add_sent_bytes(sent_per_report);
    const ReceiverReport r = s.lost == 0 ? report(s.received_kbps) : report(s.received_kbps, 100, s.lost);
    EXPECT_EQ(rc.on_report(r, s.at_us), s.decision) << "at " << s.at_us / kMs << " ms";
  }
}

// Climbing back under a divided frame rate: 10 percent steps while below the
// floor, 3 percent near the rate that last congested, then the divisor comes
// back once the rate carries the full frame rate.
TEST(RateController, RestoresTheFrameRateOnceTheRateCarriesIt) {
  RateController rc({1000, 20000, 1000}, 0);
  run_steps(rc,
            {
                {1 * kSec, 706, 10, {600, 2}},
                {2 * kSec, 10000, 0, {660, 2}},   // 600 is below 0.85 x 706: plain step, 1.1 R cap
                {3 * kSec, 10000, 0, {693, 2}},   // recovery window: R + 50 w
                {4 * kSec, 10000, 0, {727, 2}},
                {5 * kSec, 10000, 0, {763, 2}},
                {6 * kSec, 10000, 0, {801, 2}},
                {7 * kSec, 10000, 0, {881, 2}},   // above 1.1 x 706: plain steps again
                {8 * kSec, 10000, 0, {969, 2}},
                {9 * kSec, 10000, 0, {1065, 2}},
                {10 * kSec, 10000, 0, {1165, 2}},  // at the floor: + 100
                {11 * kSec, 10000, 0, {1265, 2}},  // carries the full rate: timer starts
                {12 * kSec, 10000, 0, {1366, 1}},  // one second later: restored
            },
            sent_over_a_second(10000));  // busy stream: no idle probing
  const RateStats stats = rc.stats(12 * kSec);
  EXPECT_EQ(stats.frame_rate_restores, 1u);
  EXPECT_EQ(stats.frame_rate_probes, 0u);
}

TEST(RateController, AtTheCeilingTheRestoreIsAProbeAfterItsHoldOff) {
  RateController rc({1000, 1100, 1100}, 0);
  run_steps(rc,
            {
                {1 * kSec, 706, 10, {600, 2}},
                {2 * kSec, 10000, 0, {660, 2}},
                {3 * kSec, 10000, 0, {693, 2}},
                {4 * kSec, 10000, 0, {727, 2}},
                {5 * kSec, 10000, 0, {763, 2}},
                {6 * kSec, 10000, 0, {801, 2}},
                {7 * kSec, 10000, 0, {881, 2}},
                {8 * kSec, 10000, 0, {969, 2}},
                {9 * kSec, 10000, 0, {1065, 2}},
                {10 * kSec, 10000, 0, {1100, 2}},  // the ceiling: restore timer starts
                {11 * kSec, 10000, 0, {1100, 1}},  // hold-off of level 2 (1 s) passed
            },
            sent_over_a_second(10000));
  const RateStats stats = rc.stats(11 * kSec);
  EXPECT_EQ(stats.frame_rate_restores, 1u);
  EXPECT_EQ(stats.frame_rate_probes, 1u);
}

// An idle stream probes the smaller divisor at the rate it needs; a probe
// that meets congestion within 2 s is undone and doubles its hold-off, one
// that survives 2 s resets it.
TEST(RateController, IdleProbesAndTheirHoldOffs) {
  RateController rc({1000, 20000, 1000}, 0);
  run_steps(rc,
            {
                {1 * kSec, 706, 10, {600, 2}},
                {2 * kSec, 0, 0, {600, 2}},   // idle timer starts
                {3 * kSec, 0, 0, {1000, 1}},  // 1 s idle: probe at floor / 1
                {4 * kSec, 706, 10, {600, 2}},  // congestion within 2 s: probe failed
                {5 * kSec, 0, 0, {600, 2}},   // idle timer starts again
                {6 * kSec, 0, 0, {600, 2}},   // hold-off is now 2 s
                {7 * kSec, 0, 0, {1000, 1}},
                {9 * kSec, 0, 0, {1000, 1}},  // 2 s without congestion: success
                {10 * kSec, 706, 10, {600, 2}},
                {11 * kSec, 0, 0, {600, 2}},
                {12 * kSec, 0, 0, {1000, 1}},  // hold-off back to 1 s
            },
            0);
  RateStats expected;
  expected.start_kbps = 1000;
  expected.final_kbps = 1000;
  expected.lowest_kbps = 600;
  expected.highest_kbps = 1000;
  // 1000 for 1+1+3 s and 600 for 2+3+2 s over 12 s.
  expected.mean_kbps = 766;
  expected.decreases = 3;
  expected.increases = 3;
  expected.frame_rate_reductions = 3;
  expected.frame_rate_restores = 3;
  expected.frame_rate_probes = 3;
  expected.failed_frame_rate_probes = 1;
  expected.highest_frame_rate_divisor = 2;
  expected.reports = 11;
  EXPECT_EQ(rc.stats(12 * kSec), expected);

  const std::vector<RatePoint> timeline = {{0, 1000, 1},     {1000, 600, 2},  {3000, 1000, 1}, {4000, 600, 2},
                                           {7000, 1000, 1},  {10000, 600, 2}, {12000, 1000, 1}};
  EXPECT_EQ(rc.timeline(), timeline);
}

TEST(RateController, TimelineStopsAt1024PointsButChangesGoOn) {
  RateController rc({1, 1'000'000, 600}, 0);
  std::uint64_t at = 0;
  for (int i = 0; rc.timeline().size() < RateController::kMaxTimeline; ++i) {
    at += kSec;
    // Alternate a lossy report (down) and a clean one (up): every report changes the rate.
    rc.on_report(i % 2 == 0 ? report(100000, 100, 10) : report(100000), at);
    ASSERT_LT(i, 2000);
  }
  EXPECT_EQ(rc.stats(at).reports, 1023u);
  const std::uint32_t before = rc.target_kbps();
  at += kSec;
  const auto d = rc.on_report(report(100000, 100, 10), at);
  EXPECT_LT(d.target_kbps, before);
  EXPECT_EQ(rc.target_kbps(), d.target_kbps);
  EXPECT_EQ(rc.timeline().size(), RateController::kMaxTimeline);
  EXPECT_EQ(rc.stats(at).final_kbps, d.target_kbps);
}

TEST(RateController, MeanIsTheCurrentRateBeforeTimePasses) {
  RateController rc({1000, 20000, 8000}, 5 * kSec);
  EXPECT_EQ(rc.stats(5 * kSec).mean_kbps, 8000u);
}

TEST(RateStatsJson, KeysInReportOrder) {
  RateController rc({1000, 20000, 8000}, 0);
  const auto j = to_json(rc.stats(kSec));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> expected = {"start_kbps",
                                             "final_kbps",
                                             "lowest_kbps",
                                             "highest_kbps",
                                             "mean_kbps",
                                             "decreases",
                                             "increases",
                                             "frame_rate_reductions",
                                             "frame_rate_restores",
                                             "frame_rate_probes",
                                             "failed_frame_rate_probes",
                                             "highest_frame_rate_divisor",
                                             "reports"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(to_json(RatePoint{12, 3400, 2}).dump(), R"({"at_ms":12,"bitrate_kbps":3400,"frame_rate_divisor":2})");
}

}  // namespace
}  // namespace transport::congestion
