/*
 * Moves a level between a floor and a top, one judge call per load window. Each call first settles
 * the reduction left pending by an earlier call, then treats the window as overloaded or not. A
 * reduction that is undone ends the call, so that window counts towards neither streak.
 */
#include "host_core/frame_rate_steps.hpp"

#include <algorithm>
#include <utility>

namespace host_core::frame_rate_steps {

using namespace std::chrono_literals;

StepConfig StepConfig::encoder_load() { return StepConfig{}; }

StepConfig StepConfig::device_load() {
  StepConfig c;
  c.failed_restore_window = 10s;
  c.calm_windows = 6;
  c.most_calm_windows = 120;
  return c;
}

StepGovernor::StepGovernor(const StepConfig& config, std::uint32_t floor, std::uint32_t top)
    : config_(config),
      hold_(config.base_hold),
      highest_(floor),
      floor_(floor),
      top_(std::max(top, floor)),
      current_(floor),
      calm_needed_(config.calm_windows) {}

void StepGovernor::judge(const LoadWindow& w, Instant now) {
  ++counters_.windows;
  // Taking the pending reduction out here means it is judged once, by the next window alone.
  const std::optional<Pending> pending = std::exchange(pending_, std::nullopt);

  if (pending) {
    // With a keep factor of 0.75, a reduction triggered at load 1.0 stays if this window is below
    // 0.75.
    if (w.load < pending->trigger_load * config_.keep_factor) {
      hold_ = config_.base_hold;  // the reduction helped
    } else if (current_ > pending->previous_level) {
      current_ = pending->previous_level;
      ++counters_.reductions_undone;
      no_step_down_until_ = now + hold_;
      // Doubled after use: from 30 s the holds run 30, 60, 120, 240, 480, then 600.
      hold_ = std::min(hold_ * 2, config_.longest_hold);
      overloaded_in_row_ = 0;
      calm_in_row_ = 0;
      return;
    }
  }

  if (w.overloaded) {
    calm_in_row_ = 0;
    ++overloaded_in_row_;
    const bool recent = last_restore_ && now - *last_restore_ < config_.failed_restore_window;
    const std::uint32_t needed = recent ? 1 : config_.overloaded_windows;
    if (overloaded_in_row_ < needed) return;
    // The streak is kept during a hold, so continued overload steps down at the first window after
    // it.
    if (no_step_down_until_ && now < *no_step_down_until_) return;
    // At level 1 with target 3 this gives 4, unless top_ is lower.
    const std::uint32_t next = std::min(std::max(w.target, current_) + 1, top_);
    overloaded_in_row_ = 0;
    if (next <= current_) return;
    if (recent) {
      ++counters_.failed_restores;
      calm_needed_ = std::min(2 * calm_needed_, config_.most_calm_windows);
      last_restore_.reset();
    }
    pending_ = Pending{w.load, current_};
    current_ = next;
    ++counters_.reductions;
    highest_ = std::max(highest_, next);
    return;
  }

  overloaded_in_row_ = 0;
  if (last_restore_ && now - *last_restore_ >= config_.failed_restore_window) {
    last_restore_.reset();
    calm_needed_ = config_.calm_windows;
  }
  if (current_ > floor_) {
    if (w.calm) {
      if (++calm_in_row_ >= calm_needed_) {
        --current_;
        calm_in_row_ = 0;
        last_restore_ = now;
        ++counters_.restores;
      }
    } else {
      calm_in_row_ = 0;
    }
  }
}

}  // namespace host_core::frame_rate_steps
