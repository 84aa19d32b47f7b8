#pragma once
// Encoder-load adaptation: watches how long each picture stays inside the
// encoder and steers a frame-rate divisor from 1 to 4 (the base frame interval
// is multiplied by it) through a step governor. Windows of at least 1 s and
// 20 frames are judged on their 90th percentile.
//
// A plain single-owner value, fed on the pipeline thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "host_core/frame_rate_steps.hpp"
#include "host_core/instant.hpp"

namespace host_core::encoder_load {

using instant::Instant;

struct EncoderLoadStats {
  std::uint64_t frame_rate_reductions = 0;
  std::uint64_t reductions_undone = 0;
  std::uint64_t frame_rate_restores = 0;
  std::uint64_t failed_restores = 0;
  std::uint32_t highest_divisor = 1;
  std::uint64_t windows = 0;

  friend bool operator==(const EncoderLoadStats&, const EncoderLoadStats&) = default;
};

class EncoderLoad {
 public:
  static constexpr std::uint32_t kFramesIgnored = 30;
  static constexpr std::size_t kMinSamples = 20;
  static constexpr std::uint32_t kLowestDivisor = 1;
  static constexpr std::uint32_t kHighestDivisor = 4;

  explicit EncoderLoad(std::chrono::nanoseconds base_interval);

  // One frame that is not a keyframe: its time inside the encoder and the
  // frame interval in force when it was submitted.
  void record(std::chrono::nanoseconds inside, std::chrono::nanoseconds interval, Instant now);
  // Drops the open window; after a capture recovery its samples say nothing
  // about the encoder.
  void restart();

  std::uint32_t divisor() const { return governor_.level(); }
  EncoderLoadStats stats() const;
  const frame_rate_steps::StepGovernor& governor() const { return governor_; }
  // The window judged last, for diagnostics.
  const std::optional<frame_rate_steps::LoadWindow>& last_window() const { return last_window_; }

 private:
  frame_rate_steps::StepGovernor governor_;
  std::optional<frame_rate_steps::LoadWindow> last_window_;
  std::vector<std::uint64_t> samples_us_;
  std::chrono::nanoseconds base_interval_;
  std::optional<Instant> window_start_;
  std::chrono::nanoseconds window_interval_{0};
  std::uint32_t to_ignore_ = kFramesIgnored;
};

}  // namespace host_core::encoder_load
