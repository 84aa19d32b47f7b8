#pragma once
// Device-load adaptation: follows the device's display reports (its running
// totals of frames delivered and dropped) and steers a rung of a frame-rate
// ladder through a step governor; the pipeline never paces faster than the
// rung. Windows of at least 5 s and 50 frames are judged on their drop share.
//
// A plain single-owner value, fed on the pipeline thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_core/frame_rate_steps.hpp"
#include "host_core/instant.hpp"
#include "protocol/video.hpp"

namespace host_core::device_load {

using instant::Instant;

struct DeviceLoadStats {
  std::uint64_t reports = 0;
  std::uint64_t frames_delivered = 0;
  std::uint64_t frames_dropped = 0;
  std::uint64_t windows = 0;
  std::uint64_t frame_rate_reductions = 0;
  std::uint64_t reductions_undone = 0;
  std::uint64_t frame_rate_restores = 0;
  std::uint64_t failed_restores = 0;
  std::uint32_t lowest_frame_rate_millihertz = 1;

  friend bool operator==(const DeviceLoadStats&, const DeviceLoadStats&) = default;
};

// The rungs for a stream of `frame_rate_millihertz`, fastest first: the rate
// itself, then 60 Hz and 30 Hz where each is clearly slower than the rung
// before it.
std::vector<std::uint32_t> ladder(std::uint32_t frame_rate_millihertz);

class DeviceLoad {
 public:
  static constexpr std::chrono::seconds kSettle{5};
  static constexpr std::chrono::seconds kWindow{5};
  static constexpr std::chrono::seconds kIntervalChangePause{1};
  static constexpr std::uint64_t kMinWindowFrames = 50;
  static constexpr std::uint32_t kMaxCountJump = 4800;

  DeviceLoad(std::uint32_t frame_rate_millihertz, Instant now);

  // A display report as the sender holds it, with the frame interval in force.
  void record(const protocol::video::DisplayReport& report, std::chrono::nanoseconds interval, Instant now);

  std::uint32_t rung() const { return governor_.level(); }
  // The rung's rate (the last rung past the end, 1 without a ladder).
  std::uint32_t rung_millihertz() const;
  const std::vector<std::uint32_t>& rungs() const { return ladder_; }
  DeviceLoadStats stats() const;
  const frame_rate_steps::StepGovernor& governor() const { return governor_; }
  // The window judged last, for diagnostics.
  const std::optional<frame_rate_steps::LoadWindow>& last_window() const { return last_window_; }

 private:
  struct Window {
    std::uint64_t delivered = 0;
    std::uint64_t dropped = 0;
    Instant start;
    std::chrono::nanoseconds interval;
  };

  std::uint32_t rate_at(std::uint32_t index) const;

  std::vector<std::uint32_t> ladder_;
  frame_rate_steps::StepGovernor governor_;
  std::optional<frame_rate_steps::LoadWindow> last_window_;
  std::optional<protocol::video::DisplayReport> last_;
  Instant no_judging_before_;
  std::optional<Window> window_;
  std::uint64_t reports_ = 0;
  std::uint64_t frames_delivered_ = 0;
  std::uint64_t frames_dropped_ = 0;
};

// The line the platform logs after a session: none when adaptation was off
// or when nothing worth saying happened.
std::optional<std::string> describe(const std::optional<DeviceLoadStats>& stats);

}  // namespace host_core::device_load
