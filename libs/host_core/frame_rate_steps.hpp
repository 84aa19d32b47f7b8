#pragma once
// The step governor both load adapters decide through: it turns a stream of
// judged windows into level changes with hysteresis. Two overloaded windows
// step down, several calm ones step back up; a reduction that did not lower
// the load is undone and blocks further reductions for a hold that doubles
// each time; a step down soon after a restore counts as a failed restore and
// makes the next restore wait for longer calm.
//
// A plain single-owner value, driven from the pipeline thread.

#include <chrono>
#include <cstdint>
#include <optional>

#include "host_core/instant.hpp"

namespace host_core::frame_rate_steps {

using instant::Instant;

struct StepConfig {
  std::chrono::nanoseconds base_hold{std::chrono::seconds(30)};
  std::chrono::nanoseconds longest_hold{std::chrono::seconds(600)};
  std::chrono::nanoseconds failed_restore_window{std::chrono::seconds(3)};
  double keep_factor = 0.75;
  std::uint32_t overloaded_windows = 2;
  std::uint32_t calm_windows = 3;
  std::uint32_t most_calm_windows = 60;

  static StepConfig encoder_load();
  static StepConfig device_load();
};

struct LoadWindow {
  double load = 0.0;
  std::uint32_t target = 0;  // the level the window's load points at
  bool overloaded = false;
  bool calm = false;
};

struct StepCounters {
  std::uint64_t reductions = 0;
  std::uint64_t reductions_undone = 0;
  std::uint64_t restores = 0;
  std::uint64_t failed_restores = 0;
  std::uint64_t windows = 0;

  friend bool operator==(const StepCounters&, const StepCounters&) = default;
};

class StepGovernor {
 public:
  // Levels run from `floor` (full rate) up to `top` (the slowest step).
  StepGovernor(const StepConfig& config, std::uint32_t floor, std::uint32_t top);

  void judge(const LoadWindow& window, Instant now);

  std::uint32_t level() const { return current_; }
  std::uint32_t highest() const { return highest_; }
  std::uint32_t calm_needed() const { return calm_needed_; }
  std::chrono::nanoseconds hold() const { return hold_; }
  const StepCounters& counters() const { return counters_; }

 private:
  struct Pending {
    double trigger_load;
    std::uint32_t previous_level;
  };

  StepConfig config_;
  std::optional<Pending> pending_;
  std::chrono::nanoseconds hold_;
  std::optional<Instant> no_step_down_until_;
  std::optional<Instant> last_restore_;
  StepCounters counters_;
  std::uint32_t highest_;
  std::uint32_t floor_;
  std::uint32_t top_;
  std::uint32_t current_;
  std::uint32_t overloaded_in_row_ = 0;
  std::uint32_t calm_in_row_ = 0;
  std::uint32_t calm_needed_;
};

}  // namespace host_core::frame_rate_steps
