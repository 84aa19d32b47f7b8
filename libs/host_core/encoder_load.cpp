/*
 * Gathers encoder times into a window, boils a full window down to load, overloaded, calm and a
 * target divisor, and passes that to the step governor, whose level is the divisor in force. Every
 * judged window is followed by an empty one.
 */
#include "host_core/encoder_load.hpp"

#include <algorithm>
#include <limits>

namespace host_core::encoder_load {

using namespace std::chrono_literals;

EncoderLoad::EncoderLoad(std::chrono::nanoseconds base_interval)
    : governor_(frame_rate_steps::StepConfig::encoder_load(), kLowestDivisor, kHighestDivisor),
      base_interval_(std::max(base_interval, std::chrono::nanoseconds(1000))) {}

// Leaves to_ignore_ alone, so a restart does not skip another 30 frames.
void EncoderLoad::restart() {
  samples_us_.clear();
  window_start_.reset();
}

void EncoderLoad::record(std::chrono::nanoseconds inside, std::chrono::nanoseconds interval, Instant now) {
  if (to_ignore_ > 0) {
    --to_ignore_;
    return;
  }
  // A window is judged against a single interval, so a changed interval discards the samples taken
  // under the old one.
  if (!window_start_ || window_interval_ != interval) {
    samples_us_.clear();
    window_start_ = now;
    window_interval_ = interval;
  }
  const auto inside_us = std::chrono::duration_cast<std::chrono::microseconds>(inside).count();
  samples_us_.push_back(inside_us < 0 ? 0 : static_cast<std::uint64_t>(inside_us));

  if (now - *window_start_ < 1s) return;
  // Too few samples are dropped, not carried into a longer window.
  if (samples_us_.size() < kMinSamples) {
    restart();
    return;
  }

  std::sort(samples_us_.begin(), samples_us_.end());
  const std::size_t n = samples_us_.size();
  // With 20 samples the index is 18, the second largest.
  const double p90 = static_cast<double>(samples_us_[std::min(n * 90 / 100, n - 1)]);
  const double interval_us = static_cast<double>(std::max<std::int64_t>(window_interval_.count() / 1000, 1));
  // The frame interval one divisor lower. With a 10 ms base and divisor 3 it is 20 ms, so calm
  // needs a p90 below 14 ms.
  const double one_lower_us = static_cast<double>(base_interval_.count()) / 1000.0 *
                              static_cast<double>(std::max<std::uint32_t>(divisor() - 1, 1));

  frame_rate_steps::LoadWindow w;
  w.load = p90 / interval_us;
  // The 25 ms floor matters for short intervals: at 10 ms, twice the interval would be only 20 ms.
  w.overloaded = p90 > std::max(2.0 * interval_us, 25'000.0);
  w.calm = !w.overloaded && p90 < 0.7 * one_lower_us;
  // The interval in force already holds the sender's divisor and the device's
  // rung, so a step down goes one beyond the divisor actually in force.
  const std::int64_t ratio = window_interval_.count() / std::max<std::int64_t>(base_interval_.count(), 1);
  // A 30 ms interval on a 10 ms base gives 3; anything under twice the base gives 1.
  if (ratio < 2) {
    w.target = 1;
  } else if (ratio > std::numeric_limits<std::uint32_t>::max()) {
    w.target = kHighestDivisor;
  } else {
    w.target = static_cast<std::uint32_t>(ratio);
  }
  last_window_ = w;
  governor_.judge(w, now);
  restart();
}

EncoderLoadStats EncoderLoad::stats() const {
  const auto& c = governor_.counters();
  return EncoderLoadStats{.frame_rate_reductions = c.reductions,
                          .reductions_undone = c.reductions_undone,
                          .frame_rate_restores = c.restores,
                          .failed_restores = c.failed_restores,
                          .highest_divisor = governor_.highest(),
                          .windows = c.windows};
}

}  // namespace host_core::encoder_load
