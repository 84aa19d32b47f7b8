#pragma once
// Target bitrate and frame-rate divisor of one session's encoder, steered by
// the device's receiver reports: down on a growing queuing delay or heavy
// loss, up step by step on a clear path, and a divided frame rate (up to 4)
// when the rate would fall below the floor. Instants are microseconds of the
// monotonic clock.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/video.hpp"

namespace transport::congestion {

__extension__ using Uint128 = unsigned __int128;

// All kbit/s.
struct RateConfig {
  std::uint32_t min_kbps = 1000;    // floor at full frame rate
  std::uint32_t max_kbps = 20000;   // ceiling
  std::uint32_t start_kbps = 8000;  // first target

  // Ceiling at least 1, floor within 1..ceiling, start 8000 kbit/s scaled by
  // the stream's area against 1280 x 720 and clamped between the two.
  static RateConfig for_stream(std::uint32_t min_kbps, std::uint32_t max_kbps, std::uint32_t width,
                               std::uint32_t height);

  friend bool operator==(const RateConfig&, const RateConfig&) = default;
};

struct RatePoint {
  std::uint64_t at_ms = 0;  // since the controller was made
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t frame_rate_divisor = 1;

  friend bool operator==(const RatePoint&, const RatePoint&) = default;
};

struct RateStats {
  std::uint32_t start_kbps = 0;
  std::uint32_t final_kbps = 0;
  std::uint32_t lowest_kbps = 0;
  std::uint32_t highest_kbps = 0;
  std::uint32_t mean_kbps = 0;  // time-weighted
  std::uint64_t decreases = 0;
  std::uint64_t increases = 0;
  std::uint64_t frame_rate_reductions = 0;
  std::uint64_t frame_rate_restores = 0;
  std::uint64_t frame_rate_probes = 0;
  std::uint64_t failed_frame_rate_probes = 0;
  std::uint32_t highest_frame_rate_divisor = 1;
  std::uint64_t reports = 0;

  friend bool operator==(const RateStats&, const RateStats&) = default;
};

// Keys in the report's fixed order.
nlohmann::ordered_json to_json(const RatePoint& point);
nlohmann::ordered_json to_json(const RateStats& stats);

struct RateDecision {
  std::uint32_t target_kbps = 0;
  std::uint32_t frame_rate_divisor = 1;

  friend bool operator==(const RateDecision&, const RateDecision&) = default;
};

// Not thread-safe: it lives in the video sender's state, under its lock.
class RateController {
 public:
  static constexpr std::size_t kMaxTimeline = 1024;
  static constexpr std::uint32_t kMaxDivisor = 4;

  RateController(const RateConfig& config, std::uint64_t now_us);

  RateDecision on_report(const protocol::video::ReceiverReport& report, std::uint64_t now_us);
  RateStats stats(std::uint64_t now_us) const;

  // Frame bytes sent since the last report; saturating.
  void add_sent_bytes(std::uint64_t bytes);

  std::uint32_t target_kbps() const { return rate_kbps_; }
  std::uint32_t frame_rate_divisor() const { return divisor_; }
  const RateConfig& config() const { return config_; }
  const std::vector<RatePoint>& timeline() const { return timeline_; }
  // The queuing delay of the last report that carried enough delay samples.
  std::optional<std::int64_t> last_queuing_delay_us() const { return previous_queuing_us_; }

 private:
  struct Probe {
    std::uint64_t began_us;
    std::uint32_t rate_kbps;
    std::uint32_t divisor;
  };
  struct DelaySample {
    std::uint64_t at_us;
    std::int64_t delay_min_us;
  };

  void frame_rate_step(bool congested, bool increase_allowed, std::uint64_t sent_kbps,
                       std::uint64_t now_us, std::uint32_t& rate, std::uint32_t& divisor);
  void apply(std::uint32_t rate, std::uint32_t divisor, std::uint64_t now_us);

  RateConfig config_;
  std::uint32_t rate_kbps_;
  std::uint32_t divisor_ = 1;

  std::uint64_t bytes_sent_ = 0;
  std::uint64_t last_report_us_;

  // Of the last 15 s, the samples that may still become the minimum: rising
  // in value from front to back, so the front is the window's minimum.
  std::deque<DelaySample> delays_;
  std::optional<std::int64_t> previous_queuing_us_;

  std::optional<std::uint64_t> last_decrease_us_;
  std::optional<std::uint32_t> recovery_rate_kbps_;  // rate at the last decrease
  std::uint64_t recovery_start_us_ = 0;

  std::optional<std::uint64_t> restore_timer_us_;
  std::optional<std::uint64_t> idle_timer_us_;
  std::optional<Probe> probe_;
  // Indexed by divisor level 1..5; level d applies when leaving divisor d.
  std::array<std::uint64_t, 6> hold_off_us_;

  std::uint64_t created_us_;
  std::uint64_t last_change_us_;
  Uint128 rate_time_sum_ = 0;  // kbit/s x microseconds before the last change
  RateStats stats_;
  std::vector<RatePoint> timeline_;
};

}  // namespace transport::congestion
