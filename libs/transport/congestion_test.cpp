/*
 * Drives the rate controller through made-up receiver reports and checks its decisions, counters
 * and timeline against numbers worked out by hand or recorded. Time is an argument, so no test
 * waits: each passes rising instants in microseconds to on_report and reads the state back at a
 * chosen instant. Delay tests also call add_sent_bytes before a report, because queuing counts as
 * congestion only while the path is in use. The short tests pin one rule at a time, the step
 * tables follow the controller over many reports, and the recorded session closes the loop by
 * feeding the controller's own target into a simulated path.
 */
#include "transport/congestion.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

namespace transport::congestion {
namespace {

using protocol::video::ReceiverReport;

// The controller counts in microseconds, so these turn seconds and milliseconds into its unit.
constexpr std::uint64_t kSec = 1'000'000;
constexpr std::uint64_t kMs = 1'000;

// A report over one second in which the device received `received_kbps`.
ReceiverReport report(std::uint32_t received_kbps, std::uint32_t expected = 0, std::uint32_t lost = 0) {
  // The received rate comes from interval_us in the report, not from the gap between calls: a
  // report handed over at 100 ms still counts as one second of traffic. The product below is
  // 32-bit, so rates must stay under about 34 million kbit/s.
  ReceiverReport r;
  r.interval_us = 1'000'000;
  r.bytes_received = received_kbps * 125;  // kbit/s over 1 s, in bytes
  r.fragments_expected = expected;
  r.fragments_lost = lost;
  r.frame_timeout_ms = 150;
  return r;
}

// Adds delay to a report built by report(). At least three samples are needed before the
// controller uses the delay.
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
  // The start is 8000 x width x height / 921600, then clamped. VGA: 307200 / 921600 is a third,
  // giving 2666. 160 x 90 gives 125, which the floor lifts to 1000. 2732 x 2048 gives about 48500,
  // which the ceiling cuts to 20000.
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
  // The new target is the received rate, held between half the target and the target, times the
  // smaller of 0.85 and 1 - loss / 2. The loss term takes over above 30 percent: 40 percent gives
  // 0.8 and 6000 x 0.8 = 4800. With 1000 received, half of 8000 is used instead: 4000 x 0.85 =
  // 3400.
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
    // A new controller for each case, since one decrease changes the target and blocks the next
    // for half a second.
    RateController rc({1000, 20000, 8000}, 0);
    // No increase either: the received rate caps it only when below the target.
    const auto d = rc.on_report(report(c.received_kbps, c.expected, c.lost), 100 * kMs);
    // A rate_after of 8000 marks the cases without congestion. For them only the decrease counter
    // is checked, not the target.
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
  // Sets the window's minimum to 10 ms, so the 140 ms below means 130 ms of queuing. The received
  // rate of 0 does not lower the target, because a report without congestion keeps it at least
  // where it was.
  rc.on_report(with_delay(report(0), 3, 10'000), 1 * kSec);
  // Must come after the first report, since sent bytes are counted from the last report on.
  // Without them the path would look idle and the delay would be ignored.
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
  // Half of the 8000 target is 4000, so 3999 and 4000 sit on either side of the limit. The case
  // with two samples sends the full rate, which leaves the sample count as the only reason not to
  // decrease.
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
  // Queuing is compared with the previous report, not with its peak. It goes 40, 37, 36 ms: the
  // first drop of 3 ms counts as draining, while the next of 1 ms does not, although 36 is 4 ms
  // under the peak. Steps a second apart keep the half-second limit on decreases out of the
  // result.
  const Step kSteps[] = {
      {"sets the window's minimum", 1 * kSec, 10'000, 0},
      {"40 ms of queuing", 2 * kSec, 50'000, 1},
      {"3 ms lower than before: draining, not congestion", 3 * kSec, 47'000, 1},
      {"1 ms lower: still congestion", 4 * kSec, 46'000, 2},
  };
  for (const Step& s : kSteps) {
    // At least half of any target up to the 20000 ceiling, so the path counts as in use at each
    // step.
    rc.add_sent_bytes(sent_over_a_second(20000));
    rc.on_report(with_delay(report(0), 3, s.delay_min_us), s.at_us);
    EXPECT_EQ(rc.stats(s.at_us).decreases, s.decreases) << s.shows;
  }
}

TEST(RateController, DelayWindowForgetsAfterFifteenSeconds) {
  RateController rc({1000, 20000, 8000}, 0);
  rc.on_report(with_delay(report(0), 3, 10'000), 1 * kSec);
  rc.on_report(with_delay(report(0), 3, 60'000), 2 * kSec);  // idle path: no decrease
  // The first sample is now 15 s and 1 us old, just past the window. One microsecond earlier it
  // would still count and the queuing would be 50 ms.
  rc.on_report(with_delay(report(0), 3, 60'000), 16 * kSec + 1);
  // The 10 ms sample is gone, so the 60 ms baseline shows no queuing.
  EXPECT_EQ(rc.last_queuing_delay_us(), 0);
}

TEST(RateController, TwoCongestedReportsWithinHalfASecondDecreaseOnce) {
  RateController rc({1000, 20000, 8000}, 0);
  EXPECT_EQ(rc.on_report(report(8000, 100, 10), 1 * kSec).target_kbps, 6800u);
  // Congested, but only 300 ms after the decrease, so the target stays. This report does not
  // restart the wait: the next one is 200 ms later and decreases, because 500 ms have passed since
  // the first. The received rate is then capped at the target, 6800 x 0.85 = 5780.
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
  // The divisor is the smallest whose share of the floor fits the rate. 706 x 0.85 = 600 fits 1000
  // / 2. 353 x 0.85 = 300 is under 1000 / 3 = 333, so it needs 4. With 0 received, half of 300
  // times 0.85 is 127, lifted to 1000 / 4 = 250.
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
  // Four congested reports but three decreases: the last one finds the target already at its
  // lowest and is not counted.
  EXPECT_EQ(stats.decreases, 3u);
  // Counts changes, not levels: going from 2 to 4 is one reduction.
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
  // The target becomes the smaller of 1.08 R and 1.5 x received, but not less than R. 5500 x 1.5 =
  // 8250 lies between 8000 and 8640 and wins; 5000 x 1.5 = 7500 is under 8000, so the target
  // holds.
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
  // 2 percent loss lies between the two thresholds: too much for an increase, too little for a
  // decrease.
  EXPECT_EQ(rc.on_report(report(20000, 100, 2), 1 * kSec).target_kbps, 8000u);  // 2 percent
  EXPECT_EQ(rc.on_report(report(20000, 100, 10), 2 * kSec).target_kbps, 6800u);
  // An increase needs a full second since the last decrease; 999 ms is too soon and exactly 1000
  // ms, in the next call, is enough. 6800 is 0.85 x 8000, the lower edge of the recovery range, so
  // the step is 6800 x 1.03 = 7004 and not 1.08 R.
  EXPECT_EQ(rc.on_report(report(20000), 2 * kSec + 999 * kMs).target_kbps, 6800u);
  EXPECT_EQ(rc.on_report(report(20000), 3 * kSec).target_kbps, 7004u);  // 1.03 R near the last decrease
}

// One report and the decision expected after it. The steps of a table build on each other, so
// changing one changes the numbers of those that follow.
struct Step {
  std::uint64_t at_us;
  std::uint32_t received_kbps;
  std::uint32_t lost;  // of 100 expected; 0 means a clean report of none expected
  RateDecision decision;
};

void run_steps(RateController& rc, const std::vector<Step>& steps, std::uint64_t sent_per_report) {
  for (const Step& s : steps) {
    // Added before the report so that the bytes belong to the interval it closes. The amount is
    // the same for each step, so the sent rate also depends on the gap between steps.
    rc.add_sent_bytes(sent_per_report);
    const ReceiverReport r = s.lost == 0 ? report(s.received_kbps) : report(s.received_kbps, 100, s.lost);
    // A mismatch does not stop the run, and later steps inherit the wrong state, so the first
    // failing instant is the one to look at.
    EXPECT_EQ(rc.on_report(r, s.at_us), s.decision) << "at " << s.at_us / kMs << " ms";
  }
}

// Climbing back under a divided frame rate: 10 percent steps while below the
// floor, 3 percent near the rate that last congested, then the divisor comes
// back once the rate carries the full frame rate.
TEST(RateController, RestoresTheFrameRateOnceTheRateCarriesIt) {
  // The numbers fit w as the rate over the floor, at most 1. A plain step is then R + 100 w or
  // 1.08 R, whichever is larger: 600 + 60 = 660, 1065 + 100 = 1165, and 1265 x 1.08 = 1366. In the
  // recovery range it is R + 50 w: 660 + 33 = 693. Reaching the floor does not bring the frame
  // rate back; 1065 and 1165 still keep divisor 2.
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
  // The ceiling is only 100 above the floor, so the target cannot climb to the 1265 that started
  // the restore timer in the test above. Standing at the ceiling starts it instead: 1065 + 100 is
  // cut to 1100.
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
  // The same change counts as a restore and as a probe, because the rate had not shown that it
  // carries the full frame rate.
  EXPECT_EQ(stats.frame_rate_restores, 1u);
  EXPECT_EQ(stats.frame_rate_probes, 1u);
}

// An idle stream probes the smaller divisor at the rate it needs; a probe
// that meets congestion within 2 s is undone and doubles its hold-off, one
// that survives 2 s resets it.
TEST(RateController, IdleProbesAndTheirHoldOffs) {
  // Nothing is sent or received. The target therefore cannot grow by normal steps, since 1.5 x 0
  // is under R, and only an idle probe can raise it.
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
  // The whole struct is compared, so each counter matters. A probe adds an increase, a restore and
  // a probe, as 600 rises to 1000 and divisor 2 falls to 1. The failed one at 4 s adds a decrease
  // and a reduction as well as the failure.
  RateStats expected;
  expected.start_kbps = 1000;
  expected.final_kbps = 1000;
  expected.lowest_kbps = 600;
  expected.highest_kbps = 1000;
  // 1000 for 1+1+3 s and 600 for 2+3+2 s over 12 s.
  expected.mean_kbps = 766;
  // At 1, 4 and 10 s.
  expected.decreases = 3;
  expected.increases = 3;
  expected.frame_rate_reductions = 3;
  expected.frame_rate_restores = 3;
  expected.frame_rate_probes = 3;
  expected.failed_frame_rate_probes = 1;
  expected.highest_frame_rate_divisor = 2;
  expected.reports = 11;
  EXPECT_EQ(rc.stats(12 * kSec), expected);

  // The first point comes from construction. Reports that leave both rate and divisor alone add
  // none, so 11 reports give six further points.
  const std::vector<RatePoint> timeline = {{0, 1000, 1},     {1000, 600, 2},  {3000, 1000, 1}, {4000, 600, 2},
                                           {7000, 1000, 1},  {10000, 600, 2}, {12000, 1000, 1}};
  EXPECT_EQ(rc.timeline(), timeline);
}

TEST(RateController, TimelineStopsAt1024PointsButChangesGoOn) {
  RateController rc({1, 1'000'000, 600}, 0);
  std::uint64_t at = 0;
  for (int i = 0; rc.timeline().size() < RateController::kMaxTimeline; ++i) {
    // One second between reports satisfies both the half-second wait between decreases and the
    // one-second wait before an increase, so neither skips a change.
    at += kSec;
    // Alternate a lossy report (down) and a clean one (up): every report changes the rate.
    rc.on_report(i % 2 == 0 ? report(100000, 100, 10) : report(100000), at);
    // Ends the loop if reports stop adding points, which would otherwise keep it running forever.
    ASSERT_LT(i, 2000);
  }
  // The starting point fills one of the 1024 places, leaving 1023 for reports.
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
  // Created at 5 s and asked at the same instant: no time has passed to weight the mean by, so the
  // current rate stands in for it.
  RateController rc({1000, 20000, 8000}, 5 * kSec);
  EXPECT_EQ(rc.stats(5 * kSec).mean_kbps, 8000u);
}

// A recorded session: two minutes of reports every 100 ms over a path whose
// capacity changes every 10 s, with a device clock that drifts up and back so
// old delay minima leave the window, a queue that builds while the sender
// overshoots, jitter, loss when far over, and some reports with too few
// delay samples. Each step gives the queuing delay the controller saw.
struct Played {
  std::vector<RatePoint> timeline;
  // One entry per report, even for those with two samples, which repeat the last judged value. The
  // two vectors below skip those reports, so they need an index of their own.
  std::vector<std::optional<std::int64_t>> queuing_us;
  std::vector<std::int64_t> window_min_us;  // the true minimum of the last 15 s, per delay-carrying report
  std::vector<std::int64_t> delay_min_us;   // the report's own value, for the same reports
};

Played play_recorded_session() {
  // One capacity per 100 steps. The 12 values cover exactly the 1200 steps of the loop, so more
  // steps need more values.
  constexpr std::uint32_t kCapacityKbps[] = {20000, 6000, 12000, 3000, 500, 9000,
                                             20000, 800,  15000, 4000, 20000, 7000};
  constexpr std::uint64_t kStepUs = 100 * kMs;
  // The raw engine output is used with a remainder because the standard library's distributions
  // may give different numbers on different platforms, which would break the recorded timeline.
  std::mt19937 rng(1220);  // the engine's sequence is fixed by the standard
  RateController rc({1000, 20000, 8000}, 0);
  Played played;
  std::vector<std::pair<std::uint64_t, std::int64_t>> window;
  std::uint64_t queue_us = 0;
  for (std::uint32_t i = 1; i <= 1200; ++i) {
    const std::uint64_t now = i * kStepUs;
    // Read before the report is handed over: this is the target that was in force during the step
    // now ending.
    const std::uint32_t rate = rc.target_kbps();
    const std::uint32_t capacity = kCapacityKbps[(i - 1) / 100];
    rc.add_sent_bytes(std::uint64_t{rate} * 25 / 2);  // 100 ms at the target
    if (rate > capacity) {
      // The queue is kept as time. What exceeds the capacity in 100 ms is divided by the capacity:
      // 20000 into 6000 adds 14000 x 100000 / 6000 = 233333 us. The cap is 300 ms.
      queue_us = std::min<std::uint64_t>(queue_us + std::uint64_t{rate - capacity} * kStepUs / capacity, 300 * kMs);
    } else {
      // Draining takes away at most what is queued, since the unsigned value would wrap around
      // below zero.
      queue_us -= std::min<std::uint64_t>(queue_us, std::uint64_t{capacity - rate} * kStepUs / capacity);
    }
    const std::uint64_t drift_us = ((now / kSec) % 40) * 1000;
    ReceiverReport r;
    r.sequence = i;
    r.interval_us = static_cast<std::uint32_t>(kStepUs);
    r.bytes_received = std::min(rate, capacity) * 25 / 2;
    // Loss starts only above four thirds of the capacity. Its share is the part that does not fit:
    // 20000 into 6000 loses 50 x 14000 / 20000 = 35 of 50.
    if (rate > capacity + capacity / 3) {
      r.fragments_expected = 50;
      r.fragments_lost = static_cast<std::uint32_t>(50ull * (rate - capacity) / rate);
    }
    // Every seventh report has two samples, one short of what the controller needs to use the
    // delay.
    r.delay_samples = i % 7 == 0 ? 2 : 5;
    // The 5 s offset stands for clocks that do not agree; it cancels out, as only the distance to
    // the window's minimum matters. The random number is drawn for each report, used or not, so
    // the sequence stays in step with i.
    r.delay_min_us = static_cast<std::uint32_t>(5'000'000 + drift_us + queue_us + rng() % 3000);
    r.delay_max_us = r.delay_min_us;
    r.frame_timeout_ms = 150;
    rc.on_report(r, now);
    played.queuing_us.push_back(rc.last_queuing_delay_us());
    if (r.delay_samples >= 3) {
      window.emplace_back(now, r.delay_min_us);
      // Keeps a sample that is exactly 15 s old, as the controller must. The sample just added has
      // age 0, so the window is not empty when front() is read.
      std::erase_if(window, [&](const auto& s) { return now - s.first > 15 * kSec; });
      std::int64_t lowest = window.front().second;
      for (const auto& s : window) lowest = std::min(lowest, s.second);
      played.window_min_us.push_back(lowest);
      played.delay_min_us.push_back(r.delay_min_us);
    }
  }
  played.timeline = rc.timeline();
  return played;
}

// The timeline the controller gave for the recorded session when it still
// found the window's minimum by scanning the whole window; keeping the
// minimum as the window slides must decide exactly the same.
TEST(RateController, RecordedSessionKeepsItsTimeline) {
  // The entry at 10100 ms shows the rules together: the target is 20000 and 6000 arrives, so half
  // the target, 10000, is used. Loss of 35 in 50 gives 1 - 0.35 = 0.65, below the 0.7 for long
  // queuing, hence 6500. At 10600 only queuing is left: 6000 x 0.7 = 4200. From 11900 to 16800 the
  // increases come 700 ms apart, on the reports whose delay is not judged. A change to the
  // simulation, its random draws or any rounding alters the table.
  const std::vector<RatePoint> kRecorded = {
      {0, 8000, 1}, {100, 8640, 1}, {200, 9331, 1}, {300, 10077, 1}, {400, 10883, 1}, {500, 11753, 1},
      {600, 12693, 1}, {700, 13708, 1}, {800, 14804, 1}, {900, 15988, 1}, {1000, 17267, 1}, {1100, 18648, 1},
      {1200, 20000, 1}, {10100, 6500, 1}, {10600, 4200, 1}, {11900, 4536, 1}, {12600, 4898, 1}, {13300, 5289, 1},
      {14000, 5447, 1}, {14700, 5610, 1}, {15400, 5778, 1}, {16100, 5951, 1}, {16800, 6129, 1}, {17200, 5100, 1},
      {18200, 5253, 1}, {18900, 5410, 1}, {19600, 5572, 1}, {20300, 5739, 1}, {21000, 5911, 1}, {21700, 6088, 1},
      {22400, 6270, 1}, {23100, 6458, 1}, {23800, 6651, 1}, {24500, 7183, 1}, {25200, 7757, 1}, {25900, 8377, 1},
      {26600, 9047, 1}, {27300, 9770, 1}, {28000, 10551, 1}, {28700, 11395, 1}, {29400, 12306, 1}, {29800, 10200, 1},
      {30300, 3315, 1}, {31000, 2100, 1}, {32200, 2268, 1}, {32900, 2449, 1}, {33600, 2644, 1}, {34300, 2723, 1},
      {35000, 2804, 1}, {35700, 2888, 1}, {36400, 2974, 1}, {37100, 3063, 1}, {37600, 2550, 1}, {39200, 2626, 1},
      {39900, 2704, 1}, {40000, 2785, 1}, {40100, 821, 2}, {40600, 405, 3}, {42000, 445, 3}, {42300, 467, 3},
      {42400, 490, 3}, {42500, 514, 3}, {42600, 539, 3}, {42700, 565, 3}, {42800, 425, 3}, {43800, 446, 3},
      {43900, 468, 3}, {44000, 491, 3}, {44100, 515, 3}, {44200, 540, 3}, {44500, 425, 3}, {45500, 446, 3},
      {45600, 468, 3}, {45700, 491, 3}, {45800, 515, 3}, {45900, 540, 3}, {46200, 567, 3}, {46300, 425, 3},
      {47300, 446, 3}, {47400, 468, 3}, {47500, 491, 3}, {47600, 515, 3}, {48200, 425, 3}, {49200, 446, 3},
      {49300, 468, 3}, {49400, 491, 3}, {49500, 515, 3}, {49700, 540, 3}, {49900, 425, 3}, {51000, 446, 3},
      {51100, 468, 3}, {51400, 491, 3}, {51500, 515, 3}, {51800, 540, 3}, {52500, 567, 3}, {53200, 623, 3},
      {53900, 685, 3}, {54200, 685, 2}, {54600, 753, 2}, {55300, 828, 2}, {56000, 910, 2}, {56700, 1001, 2},
      {57400, 1101, 2}, {58100, 1201, 2}, {58800, 1301, 2}, {59100, 1301, 1}, {59500, 1405, 1}, {60200, 1517, 1},
      {60900, 1638, 1}, {61600, 1769, 1}, {62300, 1910, 1}, {63000, 2062, 1}, {63700, 2226, 1}, {64400, 2404, 1},
      {65100, 2596, 1}, {65800, 2803, 1}, {66500, 3027, 1}, {67200, 3269, 1}, {67900, 3530, 1}, {68600, 3812, 1},
      {69300, 4116, 1}, {70000, 4445, 1}, {70100, 1311, 1}, {70600, 560, 2}, {72100, 616, 2}, {72800, 677, 2},
      {73500, 744, 2}, {74200, 781, 2}, {74900, 820, 2}, {75300, 680, 2}, {76300, 714, 2}, {77000, 749, 2},
      {77700, 786, 2}, {78400, 825, 2}, {78800, 680, 2}, {79800, 714, 2}, {80000, 749, 2}, {80100, 786, 2},
      {80200, 825, 2}, {80300, 866, 2}, {80400, 909, 2}, {80500, 999, 2}, {80600, 1098, 2}, {80700, 1198, 2},
      {80800, 1298, 2}, {80900, 1401, 2}, {81000, 1513, 2}, {81100, 1634, 2}, {81200, 1764, 2}, {81300, 1905, 2},
      {81400, 2057, 2}, {81500, 2221, 2}, {81600, 2398, 2}, {81700, 2589, 2}, {81800, 2796, 1}, {81900, 3019, 1},
      {82000, 3260, 1}, {82100, 3520, 1}, {82200, 3801, 1}, {82300, 4105, 1}, {82400, 4433, 1}, {82500, 4787, 1},
      {82600, 5169, 1}, {82700, 5582, 1}, {82800, 6028, 1}, {82900, 6510, 1}, {83000, 7030, 1}, {83100, 7592, 1},
      {83200, 8199, 1}, {83300, 8854, 1}, {83400, 9562, 1}, {83500, 10326, 1}, {83600, 11152, 1}, {83700, 12044, 1},
      {83800, 13007, 1}, {83900, 14047, 1}, {84000, 15170, 1}, {84100, 16383, 1}, {84400, 12750, 1},
      {85400, 13132, 1}, {85500, 13525, 1}, {85600, 13930, 1}, {85700, 14347, 1}, {85800, 14777, 1},
      {85900, 15220, 1}, {86000, 15676, 1}, {86100, 16146, 1}, {86300, 12750, 1}, {87300, 13132, 1},
      {87400, 13525, 1}, {87500, 13930, 1}, {87600, 14347, 1}, {87700, 14777, 1}, {87800, 15220, 1},
      {88200, 15676, 1}, {88500, 12750, 1}, {89500, 13132, 1}, {89600, 13525, 1}, {89800, 13930, 1},
      {90100, 4527, 1}, {90600, 2800, 1}, {91700, 3024, 1}, {92400, 3265, 1}, {93100, 3526, 1}, {93800, 3631, 1},
      {94500, 3739, 1}, {95200, 3851, 1}, {95900, 3966, 1}, {96600, 4084, 1}, {97100, 3400, 1}, {98700, 3502, 1},
      {99400, 3607, 1}, {100100, 3715, 1}, {100800, 3826, 1}, {101500, 3940, 1}, {102200, 4058, 1},
      {102900, 4179, 1}, {103600, 4304, 1}, {104300, 4433, 1}, {105000, 4787, 1}, {105700, 5169, 1},
      {106400, 5582, 1}, {107100, 6028, 1}, {107800, 6510, 1}, {108500, 7030, 1}, {109200, 7592, 1},
      {109900, 8199, 1}, {110100, 5950, 1}, {111300, 6128, 1}, {112000, 6311, 1}, {112700, 6500, 1},
      {113400, 6695, 1}, {114100, 6895, 1}, {114800, 7101, 1}, {115400, 5950, 1}, {116900, 6128, 1},
      {117600, 6311, 1}, {118300, 6500, 1}, {119000, 6695, 1}, {119700, 6895, 1}, {120000, 7101, 1},
  };
  const Played played = play_recorded_session();
  EXPECT_EQ(played.timeline, kRecorded);

  // And each queuing delay is the report's delay over the true minimum of the last 15 s.
  std::size_t with_delay = 0;
  for (std::size_t i = 0; i < played.queuing_us.size(); ++i) {
    // Reports are numbered from 1 and i from 0. Skipping without advancing with_delay keeps the
    // two indices matched.
    if ((i + 1) % 7 == 0) continue;  // two samples: the delay is not used
    // Stops the test before the lookups below could read past the end.
    ASSERT_LT(with_delay, played.window_min_us.size());
    ASSERT_TRUE(played.queuing_us[i].has_value());
    EXPECT_EQ(*played.queuing_us[i], played.delay_min_us[with_delay] - played.window_min_us[with_delay])
        << "report " << i + 1;
    ++with_delay;
  }
  // Confirms that no judged report was left uncompared: 1200 less the 171 with two samples is
  // 1029.
  EXPECT_EQ(with_delay, played.window_min_us.size());
}

TEST(RateStatsJson, KeysInReportOrder) {
  RateController rc({1000, 20000, 8000}, 0);
  // An ordered_json keeps insertion order, so walking its items shows the order in which to_json
  // wrote the keys; the plain json type would sort them.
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
  // dump() without an indent writes no spaces, so comparing the text fixes key order and number
  // format at once.
  EXPECT_EQ(to_json(RatePoint{12, 3400, 2}).dump(), R"({"at_ms":12,"bitrate_kbps":3400,"frame_rate_divisor":2})");
}

}  // namespace
}  // namespace transport::congestion
