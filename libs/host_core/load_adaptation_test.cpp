/*
 * Checks when overload lowers a frame rate and when calm brings it back. The step governor gets
 * ready-made verdicts, the encoder load gets frame times, and the device load gets counts of
 * delivered and dropped frames. The tests make up their own instants and pass them in, so limits
 * can be met to the nanosecond. Call order matters, because streaks, holds and open windows carry
 * over from one call to the next. For the encoder, warmed_up uses up the ignored frames and
 * feed_window then fills one window per call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host_core/device_load.hpp"
#include "host_core/encoder_load.hpp"
#include "host_core/frame_rate_steps.hpp"

namespace host_core {
namespace {

using namespace std::chrono_literals;
using frame_rate_steps::LoadWindow;
using frame_rate_steps::StepConfig;
using frame_rate_steps::StepGovernor;
using instant::Instant;
using std::chrono::nanoseconds;

constexpr nanoseconds k60Hz{16'666'666};
constexpr nanoseconds k120Hz{8'333'333};

Instant at(nanoseconds t) { return instant::at(t); }

// The flags carry the verdict apart from the load, so with_load can change how a reduction
// compares with its trigger and leave the verdict alone.
const LoadWindow kOverloaded{.load = 2.0, .target = 1, .overloaded = true, .calm = false};
const LoadWindow kCalm{.load = 0.2, .target = 1, .overloaded = false, .calm = true};
const LoadWindow kBusy{.load = 0.9, .target = 1, .overloaded = false, .calm = false};
LoadWindow with_load(LoadWindow w, double load) {
  w.load = load;
  return w;
}

// ------------------------------------------------------------------ governor

TEST(StepGovernor, TwoOverloadedWindowsStepDownAndARestoreFollowsCalm) {
  StepGovernor g(StepConfig::encoder_load(), 1, 4);
  g.judge(kOverloaded, at(1s));
  EXPECT_EQ(g.level(), 1u);
  g.judge(kOverloaded, at(2s));
  EXPECT_EQ(g.level(), 2u);
  g.judge(kCalm, at(3s));  // load 0.2 < 0.75 x 2.0: the reduction is kept
  g.judge(kCalm, at(4s));
  EXPECT_EQ(g.level(), 2u);
  // The window at 3 s both confirmed the reduction and counted as calm, so this third calm window
  // restores level 1.
  g.judge(kCalm, at(5s));
  EXPECT_EQ(g.level(), 1u);
  EXPECT_EQ(g.counters().reductions, 1u);
  EXPECT_EQ(g.counters().restores, 1u);
  EXPECT_EQ(g.counters().windows, 5u);
  EXPECT_EQ(g.highest(), 2u);
}

TEST(StepGovernor, AReductionThatDidNotHelpIsUndoneAndTheHoldDoublesUpTo600s) {
  StepGovernor g(StepConfig::encoder_load(), 1, 4);
  nanoseconds t = 0s;
  g.judge(kOverloaded, at(t += 1s));
  g.judge(kOverloaded, at(t += 1s));
  ASSERT_EQ(g.level(), 2u);
  // Each entry is the hold in force for that round, while hold() already gives the next one.
  // Doubling stops at 600 s, so 480 s is followed by 600 s and not 960 s.
  const std::vector<nanoseconds> holds = {30s, 60s, 120s, 240s, 480s, 600s, 600s};
  for (std::size_t i = 0; i < holds.size(); ++i) {
    SCOPED_TRACE(i);
    // A reduction is kept only below 75% of the load that triggered it, here 1.5. At 1.6 it is
    // undone by a single window.
    g.judge(with_load(kOverloaded, 1.6), at(t += 1s));  // 80% of the trigger load
    EXPECT_EQ(g.level(), 1u);
    EXPECT_EQ(g.counters().reductions_undone, i + 1);
    EXPECT_EQ(g.hold(), std::min<nanoseconds>(holds[i] * 2, 600s));
    const nanoseconds undone_at = t;
    // Overloaded windows inside the hold do not step, but their streak stands, so one window at
    // its end is enough. In the first round the reduction is undone at 3 s, the windows at 31 s
    // and 32 s are held, and the one at 33 s steps down.
    g.judge(kOverloaded, at(undone_at + holds[i] - 2s));
    g.judge(kOverloaded, at(undone_at + holds[i] - 1s));
    EXPECT_EQ(g.level(), 1u);  // held
    g.judge(kOverloaded, at(t = undone_at + holds[i]));
    EXPECT_EQ(g.level(), 2u);  // the hold is over
  }
}

TEST(StepGovernor, AConfirmedReductionResetsTheHold) {
  StepGovernor g(StepConfig::encoder_load(), 1, 4);
  g.judge(kOverloaded, at(1s));
  g.judge(kOverloaded, at(2s));
  g.judge(with_load(kOverloaded, 1.9), at(3s));  // undone: hold 30 s, then 60 s
  ASSERT_EQ(g.hold(), 60s);
  g.judge(kOverloaded, at(40s));
  g.judge(kOverloaded, at(41s));
  ASSERT_EQ(g.level(), 2u);
  g.judge(with_load(kOverloaded, 1.0), at(42s));  // half the trigger: kept
  EXPECT_EQ(g.hold(), 30s);
  EXPECT_EQ(g.level(), 2u);
}

// An overload within failed_window of a restore marks that restore as failed. The calm needed then
// doubles up to a cap, 60 windows for the encoder and 120 for the device.
struct RestoreCase {
  const char* name;
  StepConfig config;
  nanoseconds failed_window;
  std::vector<std::uint32_t> calm_needed;  // after each failed restore
};

TEST(StepGovernor, AStepDownSoonAfterARestoreIsAFailedRestoreAndDoublesTheCalmNeeded) {
  const std::vector<RestoreCase> cases = {
      {"encoder", StepConfig::encoder_load(), 3s, {6, 12, 24, 48, 60, 60}},
      {"device", StepConfig::device_load(), 10s, {12, 24, 48, 96, 120, 120}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepGovernor g(c.config, 0, 2);
    LoadWindow overloaded = kOverloaded;
    overloaded.target = 0;
    nanoseconds t = 0s;
    g.judge(overloaded, at(t += 1s));
    g.judge(overloaded, at(t += 1s));
    ASSERT_EQ(g.level(), 1u);
    for (std::size_t i = 0; i < c.calm_needed.size(); ++i) {
      SCOPED_TRACE(i);
      // Read once before the loop, so exactly the streak asked for by the last failure is fed: 3
      // windows at first for the encoder, then 6.
      const std::uint32_t needed = g.calm_needed();
      for (std::uint32_t k = 0; k < needed; ++k) g.judge(kCalm, at(t += 1s));
      ASSERT_EQ(g.level(), 0u);
      // One overloaded window just inside the window after the restore suffices.
      g.judge(overloaded, at(t += c.failed_window - 1ns));
      ASSERT_EQ(g.level(), 1u);
      EXPECT_EQ(g.counters().failed_restores, i + 1);
      EXPECT_EQ(g.calm_needed(), c.calm_needed[i]);
      t += 1s;
    }
    // A restore that lasts the whole window sets the calm needed back.
    for (std::uint32_t k = g.calm_needed(); k > 0; --k) g.judge(kCalm, at(t += 1s));
    ASSERT_EQ(g.level(), 0u);
    // A restore that reaches exactly the end of the window has lasted. The busy window is neither
    // overloaded nor calm, so it starts no streak that would spoil the check below.
    g.judge(kBusy, at(t += c.failed_window));
    EXPECT_EQ(g.calm_needed(), c.config.calm_windows);
    g.judge(overloaded, at(t += 1s));
    EXPECT_EQ(g.level(), 0u);  // two are needed again
  }
}

TEST(StepGovernor, LevelsStayWithinFloorAndTop) {
  StepGovernor g(StepConfig::encoder_load(), 1, 4);
  nanoseconds t = 0s;
  // The loads run 32 and 16 for the first step, then 8, which is under 75% of 16 and confirms it.
  // Halving goes on with every window, so later steps are confirmed the same way.
  double load = 64.0;
  for (int i = 0; i < 20; ++i) {
    // Each reduction is confirmed by a lower load, so none is undone.
    g.judge(with_load(kOverloaded, load /= 2), at(t += 1s));
    g.judge(with_load(kOverloaded, load /= 2), at(t += 1s));
  }
  EXPECT_EQ(g.level(), 4u);
  EXPECT_EQ(g.highest(), 4u);
  for (int i = 0; i < 40; ++i) g.judge(with_load(kCalm, 0.0), at(t += 1s));
  EXPECT_EQ(g.level(), 1u);
}

// ------------------------------------------------------------------ encoder load

// Feeds `n` frames spread over just over 1 s, each `inside` long, and gives
// the instant after the window.
nanoseconds feed_window(encoder_load::EncoderLoad& load, nanoseconds start, nanoseconds inside, nanoseconds interval,
                        int n = 20) {
  // There are n - 1 gaps between n frames. For 20 frames the step is 52,684,210 ns, which puts the
  // last frame just over 1 s after the first and closes the window. The division loses only a few
  // nanoseconds of the spare 1 ms.
  const nanoseconds step = nanoseconds(1001ms) / (n - 1);
  for (int i = 0; i < n; ++i) load.record(inside, interval, at(start + step * i));
  return start + step * (n - 1) + 1ms;
}

encoder_load::EncoderLoad warmed_up(nanoseconds base) {
  encoder_load::EncoderLoad load(base);
  // At 1 s each these frames are far over the limits tested, so one that was measured would
  // distort the results. They all sit at 0 s, before the 1 s at which the callers start.
  for (std::uint32_t i = 0; i < encoder_load::EncoderLoad::kFramesIgnored; ++i) load.record(1s, base, at(0s));
  return load;
}

TEST(EncoderLoad, TheFirstThirtyFramesAreNotMeasured) {
  encoder_load::EncoderLoad load(k60Hz);
  nanoseconds t = 0s;
  for (int i = 0; i < 30; ++i) load.record(100ms, k60Hz, at(t += 50ms));
  EXPECT_EQ(load.stats().windows, 0u);
  feed_window(load, t, 100ms, k60Hz);
  EXPECT_EQ(load.stats().windows, 1u);
}

struct JudgeCase {
  const char* name;
  nanoseconds interval;
  nanoseconds p90;
  std::uint32_t divisor;  // the divisor in force when judged
  bool overloaded;
  bool calm;
};

TEST(EncoderLoad, WindowsAreJudgedOnTheirNinetiethPercentile) {
  // The rows straddle two limits. Overload begins above twice the interval, but not below 25 ms:
  // 33.3 ms at 60 Hz, 25 ms at 120 Hz. Calm ends at 70% of the interval one divisor lower, or of
  // the interval itself at divisor 1: 11.67 ms at divisors 1 and 2, 23.33 ms at divisor 3.
  const JudgeCase cases[] = {
      {"30 ms at 16.67 ms is below twice the interval", k60Hz, 30ms, 1, false, false},
      {"40 ms at 16.67 ms is overloaded", k60Hz, 40ms, 1, true, false},
      {"24 ms at 8.33 ms is below the 25 ms floor", k120Hz, 24ms, 1, false, false},
      {"26 ms at 8.33 ms is overloaded", k120Hz, 26ms, 1, true, false},
      {"11.6 ms at divisor 1 is calm", k60Hz, 11'600us, 1, false, true},
      {"11.7 ms at divisor 1 is not", k60Hz, 11'700us, 1, false, false},
      {"11.6 ms at divisor 2 is calm", k60Hz * 2, 11'600us, 2, false, true},
      {"11.7 ms at divisor 2 is not", k60Hz * 2, 11'700us, 2, false, false},
      {"23.3 ms at divisor 3 is calm", k60Hz * 3, 23'300us, 3, false, true},
      {"23.4 ms at divisor 3 is not", k60Hz * 3, 23'400us, 3, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    encoder_load::EncoderLoad load = warmed_up(k60Hz);
    nanoseconds t = 1s;
    // Climb to the divisor first: overloaded windows at the interval in force,
    // whose load halves with each step, so every reduction is kept.
    for (int guard = 0; load.divisor() < c.divisor && guard < 10; ++guard) {
      // The interval has to follow the divisor for the load to fall: 400 ms is 24 intervals at
      // divisor 1 but only 12 at divisor 2.
      const nanoseconds interval = k60Hz * load.divisor();
      t = feed_window(load, t, 400ms, interval);
      t = feed_window(load, t, 400ms, interval);
    }
    ASSERT_EQ(load.divisor(), c.divisor);
    // Nineteen samples at p90 and below, one far above: the 90th is p90.
    const nanoseconds step = nanoseconds(1001ms) / 19;
    for (int i = 0; i < 20; ++i) {
      // Seventeen samples are half of p90, two are p90 and one is 5 s. In sorted order the 18th of
      // 20 is therefore p90, while a maximum would give 5 s and a median the half.
      const nanoseconds sample = i == 19 ? 5s : (i < 17 ? c.p90 / 2 : c.p90);
      load.record(sample, c.interval, at(t + step * i));
    }
    ASSERT_TRUE(load.last_window().has_value());
    EXPECT_EQ(load.last_window()->overloaded, c.overloaded);
    EXPECT_EQ(load.last_window()->calm, c.calm);
  }
}

TEST(EncoderLoad, TwoOverloadedWindowsStepTheDivisorFromOneToTwo) {
  encoder_load::EncoderLoad load = warmed_up(k60Hz);
  nanoseconds t = feed_window(load, 1s, 40ms, k60Hz);
  EXPECT_EQ(load.divisor(), 1u);
  feed_window(load, t, 40ms, k60Hz);
  EXPECT_EQ(load.divisor(), 2u);
  EXPECT_EQ(load.stats().frame_rate_reductions, 1u);
  EXPECT_EQ(load.stats().highest_divisor, 2u);
}

TEST(EncoderLoad, AWindowOfNineteenSamplesIsDroppedWithoutAJudgement) {
  encoder_load::EncoderLoad load = warmed_up(k60Hz);
  // Nineteen samples still reach past 1 s, so the window ends, but one short of the twenty needed.
  feed_window(load, 1s, 40ms, k60Hz, 19);
  EXPECT_EQ(load.stats().windows, 0u);
  EXPECT_FALSE(load.last_window().has_value());
}

TEST(EncoderLoad, AChangedIntervalReopensTheWindow) {
  encoder_load::EncoderLoad load = warmed_up(k60Hz);
  // These fifteen samples belong to the first interval. The ten that follow span only 90 ms in a
  // fresh window, so it is short of both samples and time.
  for (int i = 0; i < 15; ++i) load.record(40ms, k60Hz, at(1s + 10ms * i));
  // Ten more at another interval, past 1 s since the first: too few since the reopening.
  for (int i = 0; i < 10; ++i) load.record(40ms, k60Hz * 2, at(2s + 10ms * i));
  EXPECT_EQ(load.stats().windows, 0u);
}

TEST(EncoderLoad, TheTargetGoesOneBeyondTheDivisorInForce) {
  // The sender already doubles the interval: the encoder steps to 3 at once.
  encoder_load::EncoderLoad load = warmed_up(k60Hz);
  // 80 ms is over twice the 33.3 ms interval, so both windows are overloaded. That interval is two
  // base intervals long, so the step counts from 2 although the load's own divisor is still 1.
  nanoseconds t = feed_window(load, 1s, 80ms, k60Hz * 2);
  feed_window(load, t, 80ms, k60Hz * 2);
  EXPECT_EQ(load.divisor(), 3u);
}

// ------------------------------------------------------------------ device load

TEST(DeviceLoad, Ladders) {
  struct Case {
    std::uint32_t rate;
    std::vector<std::uint32_t> rungs;
  };
  // Rates are in millihertz. 50 Hz steps to 30 and not to its half, 33 Hz gets no lower rung, and
  // a rate of 0 still yields one rung, so there is one to stand on.
  const Case cases[] = {
      {120'000, {120'000, 60'000, 30'000}},
      {60'000, {60'000, 30'000}},
      {50'000, {50'000, 30'000}},
      {33'000, {33'000}},
      {0, {1}},
  };
  for (const auto& c : cases) EXPECT_EQ(device_load::ladder(c.rate), c.rungs) << c.rate;
}

// A device that reports every second, `delivered` and `dropped` frames each time.
struct Device {
  device_load::DeviceLoad& load;
  protocol::video::DisplayReport report{};
  nanoseconds t{0};

  // Reports carry running totals, so the counts are added up here and the load under test works
  // from the difference between two reports.
  void second(std::uint32_t delivered, std::uint32_t dropped, nanoseconds interval = k60Hz) {
    t += 1s;
    ++report.sequence;
    report.frames_delivered += delivered;
    report.frames_dropped += dropped;
    load.record(report, interval, at(t));
  }
};

TEST(DeviceLoad, HeavyDropsStepTheRungAfterTwoWindowsOnceSettled) {
  device_load::DeviceLoad load(60'000, at(0s));
  Device d{load};
  for (int i = 0; i < 15; ++i) d.second(50, 10);
  // Settled at 5 s; windows judged at 10 s and 15 s.
  EXPECT_EQ(load.stats().windows, 2u);
  EXPECT_EQ(load.rung(), 1u);
  EXPECT_EQ(load.rung_millihertz(), 30'000u);
  EXPECT_EQ(load.stats().lowest_frame_rate_millihertz, 30'000u);
  EXPECT_EQ(load.stats().reports, 14u);  // the first is the baseline
  // Past the last rung nothing more happens.
  for (int i = 0; i < 30; ++i) d.second(25, 2, k60Hz * 2);  // still overloaded, but less: kept
  EXPECT_EQ(load.rung(), 1u);
}

TEST(DeviceLoad, RepeatedAndJumpingReportsAreNotCounted) {
  device_load::DeviceLoad load(60'000, at(0s));
  Device d{load};
  d.second(60, 0);  // baseline
  d.second(60, 0);
  load.record(d.report, k60Hz, at(d.t + 1ms));  // the same sequence again
  EXPECT_EQ(load.stats().reports, 1u);
  d.second(4801, 0);  // a restarted counter: the new baseline, not counted
  EXPECT_EQ(load.stats().reports, 1u);
  EXPECT_EQ(load.stats().frames_delivered, 60u);
  // The largest jump still counted. It is measured from the report just before, so the total is 60
  // + 4800 = 4860 and the 4801 stay out.
  d.second(4800, 0);
  EXPECT_EQ(load.stats().reports, 2u);
  EXPECT_EQ(load.stats().frames_delivered, 4860u);
  // An older sequence is not newer.
  auto old = d.report;
  // The newest sequence is 4, so this one is 2. Its totals are unchanged, which leaves the
  // sequence as the reason to ignore it.
  old.sequence -= 2;
  load.record(old, k60Hz, at(d.t + 2ms));
  EXPECT_EQ(load.stats().reports, 2u);
}

TEST(DeviceLoad, SmallWindowsAndAChangedIntervalAreNotJudged) {
  device_load::DeviceLoad load(60'000, at(0s));
  Device d{load};
  for (int i = 0; i < 20; ++i) d.second(5, 4);  // 45 frames a window: too few
  EXPECT_EQ(load.stats().windows, 0u);
  device_load::DeviceLoad other(60'000, at(0s));
  Device e{other};
  // The load settles at 5 s and its first window would be judged at 10 s. The new interval at 9 s
  // closes that window and judging pauses until 10 s, so the last report, at 13 s, comes before
  // another 5 s window is full.
  for (int i = 0; i < 8; ++i) e.second(50, 10);
  e.second(50, 10, k60Hz * 2);  // closes the window, no judging for 1 s
  for (int i = 0; i < 4; ++i) e.second(50, 10, k60Hz * 2);
  EXPECT_EQ(other.stats().windows, 0u);
}

TEST(DeviceLoad, Describe) {
  device_load::DeviceLoadStats none{};
  device_load::DeviceLoadStats reduced{.reports = 40,
                                       .frames_delivered = 2000,
                                       .frames_dropped = 300,
                                       .windows = 7,
                                       .frame_rate_reductions = 2,
                                       .reductions_undone = 1,
                                       .frame_rate_restores = 1,
                                       .failed_restores = 0,
                                       .lowest_frame_rate_millihertz = 29'970};
  device_load::DeviceLoadStats calm = reduced;
  // The 300 drops stay in place, so this case shows that the line depends on reductions and not on
  // drops.
  calm.frame_rate_reductions = 0;
  struct Case {
    const char* name;
    // Empty means adaptation was off, which gives no line. A value with zero reports does give
    // one.
    std::optional<device_load::DeviceLoadStats> stats;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"adaptation off", std::nullopt, std::nullopt},
      {"no reports", none,
       "the device sent no display reports (an app from before them): its frame rate was not followed"},
      {"reductions", reduced,
       "the device dropped frames: 2 frame-rate reductions (1 undone), 1 restores (0 failed), down to 29.97 fps; "
       "300 of 2300 frames dropped"},
      {"no reductions", calm, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(device_load::describe(c.stats), c.line) << c.name;
  reduced.lowest_frame_rate_millihertz = 30'000;
  EXPECT_NE(device_load::describe(reduced)->find("down to 30 fps;"), std::string::npos);
}

}  // namespace
}  // namespace host_core
