#include "transport/congestion.hpp"

#include <algorithm>
#include <limits>

namespace transport::congestion {
namespace {

constexpr std::uint64_t kMs = 1000;
constexpr std::uint64_t kSecond = 1'000'000;
constexpr std::uint64_t kDelayWindowUs = 15 * kSecond;
constexpr std::uint64_t kProbeTrialUs = 2 * kSecond;
constexpr std::uint64_t kMaxHoldOffUs = 8 * kSecond;
constexpr std::uint64_t kRecoveryWindowUs = 10 * kSecond;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturate_u32(Uint128 v) { return v > kU32Max ? kU32Max : static_cast<std::uint32_t>(v); }

std::uint64_t since(std::uint64_t now_us, std::uint64_t then_us) {
  return now_us > then_us ? now_us - then_us : 0;
}

std::uint32_t ceil_div(std::uint64_t a, std::uint64_t b) { return saturate_u32((a + b - 1) / b); }

// Loss above 1/20 of at least 20 expected fragments.
bool heavy_loss(const protocol::video::ReceiverReport& r) {
  return r.fragments_expected >= 20 &&
         std::uint64_t{r.fragments_lost} * 20 > std::uint64_t{r.fragments_expected};
}

}  // namespace

RateConfig RateConfig::for_stream(std::uint32_t min_kbps, std::uint32_t max_kbps, std::uint32_t width,
                                  std::uint32_t height) {
  RateConfig c;
  c.max_kbps = std::max<std::uint32_t>(max_kbps, 1);
  c.min_kbps = std::clamp<std::uint32_t>(min_kbps, 1, c.max_kbps);
  const Uint128 scaled = Uint128{width} * height * 8000 / 921600;
  c.start_kbps = std::clamp(saturate_u32(scaled), c.min_kbps, c.max_kbps);
  return c;
}

nlohmann::ordered_json to_json(const RatePoint& p) {
  nlohmann::ordered_json j;
  j["at_ms"] = p.at_ms;
  j["bitrate_kbps"] = p.bitrate_kbps;
  j["frame_rate_divisor"] = p.frame_rate_divisor;
  return j;
}

nlohmann::ordered_json to_json(const RateStats& s) {
  nlohmann::ordered_json j;
  j["start_kbps"] = s.start_kbps;
  j["final_kbps"] = s.final_kbps;
  j["lowest_kbps"] = s.lowest_kbps;
  j["highest_kbps"] = s.highest_kbps;
  j["mean_kbps"] = s.mean_kbps;
  j["decreases"] = s.decreases;
  j["increases"] = s.increases;
  j["frame_rate_reductions"] = s.frame_rate_reductions;
  j["frame_rate_restores"] = s.frame_rate_restores;
  j["frame_rate_probes"] = s.frame_rate_probes;
  j["failed_frame_rate_probes"] = s.failed_frame_rate_probes;
  j["highest_frame_rate_divisor"] = s.highest_frame_rate_divisor;
  j["reports"] = s.reports;
  return j;
}

RateController::RateController(const RateConfig& config, std::uint64_t now_us)
    : last_report_us_(now_us), created_us_(now_us), last_change_us_(now_us) {
  config_.max_kbps = std::max<std::uint32_t>(config.max_kbps, 1);
  config_.min_kbps = std::clamp<std::uint32_t>(config.min_kbps, 1, config_.max_kbps);
  config_.start_kbps = std::clamp(config.start_kbps, config_.min_kbps, config_.max_kbps);
  rate_kbps_ = config_.start_kbps;
  hold_off_us_.fill(kSecond);
  stats_.start_kbps = stats_.final_kbps = stats_.lowest_kbps = stats_.highest_kbps = rate_kbps_;
  timeline_.reserve(kMaxTimeline);
  timeline_.push_back({0, rate_kbps_, 1});
}

void RateController::add_sent_bytes(std::uint64_t bytes) {
  bytes_sent_ = bytes > std::numeric_limits<std::uint64_t>::max() - bytes_sent_
                    ? std::numeric_limits<std::uint64_t>::max()
                    : bytes_sent_ + bytes;
}

RateDecision RateController::on_report(const protocol::video::ReceiverReport& report,
                                       std::uint64_t now_us) {
  ++stats_.reports;
  const std::uint32_t floor = config_.min_kbps;
  const std::uint32_t ceiling = config_.max_kbps;
  std::uint32_t rate = rate_kbps_;
  std::uint32_t divisor = divisor_;

  const std::uint64_t received_kbps =
      saturate_u32(Uint128{report.bytes_received} * 8000 / std::max<std::uint32_t>(report.interval_us, 1));
  const std::uint64_t elapsed_us = std::max<std::uint64_t>(since(now_us, last_report_us_), 1);
  const auto sent_kbps =
      static_cast<std::uint64_t>(std::min<Uint128>(Uint128{bytes_sent_} * 8000 / elapsed_us,
                                                   std::numeric_limits<std::uint64_t>::max()));
  bytes_sent_ = 0;
  last_report_us_ = now_us;

  const bool probing = probe_ && since(now_us, probe_->began_us) < kProbeTrialUs;
  const bool path_in_use = probing || sent_kbps * 2 >= rate;

  // Only differences of delay_min_us within the window matter, so the
  // device's clock offset cancels out.
  const bool delay_known = report.delay_samples >= 3;
  std::int64_t queuing_us = 0;
  if (delay_known) {
    // The window's minimum as it slides: a sample with a newer one at or below
    // it can never be the minimum again, so only rising values stay and the
    // front is the minimum. Each sample is added and dropped once.
    const std::int64_t delay_us = static_cast<std::int32_t>(report.delay_min_us);
    while (!delays_.empty() && delays_.back().delay_min_us >= delay_us) delays_.pop_back();
    delays_.push_back({now_us, delay_us});
    while (since(now_us, delays_.front().at_us) > kDelayWindowUs) delays_.pop_front();
    queuing_us = delay_us - delays_.front().delay_min_us;
  }

  const bool delay_congested = delay_known && queuing_us > 25'000 && path_in_use &&
                               (!previous_queuing_us_ || queuing_us >= *previous_queuing_us_ - 2'000);
  const bool congested = delay_congested || heavy_loss(report);
  if (delay_known) previous_queuing_us_ = queuing_us;

  bool increase_allowed = false;
  if (congested) {
    if (last_decrease_us_ && since(now_us, *last_decrease_us_) < 500 * kMs) {
      // Too soon after the last decrease: its effect is not measurable yet.
    } else {
      last_decrease_us_ = now_us;
      restore_timer_us_.reset();
      idle_timer_us_.reset();
      if (probing) {
        // The smaller divisor did not fit: undo it and wait longer next time.
        ++stats_.failed_frame_rate_probes;
        ++stats_.frame_rate_reductions;
        if (probe_->rate_kbps < rate) ++stats_.decreases;
        std::uint64_t& hold_off = hold_off_us_[probe_->divisor];
        hold_off = std::min(hold_off * 2, kMaxHoldOffUs);
        rate = probe_->rate_kbps;
        divisor = probe_->divisor;
        probe_.reset();
      } else {
        const std::uint32_t lowest_reachable = std::max<std::uint32_t>(ceil_div(floor, 4), 1);
        if (rate > lowest_reachable) {
          ++stats_.decreases;
          // The factor as a fraction num/den, so the rate is rounded exactly.
          std::uint64_t num = delay_known && queuing_us > 100'000 ? 70 : 85;
          std::uint64_t den = 100;
          if (heavy_loss(report)) {
            // 1 - loss/2 = (2e - l) / 2e, clamped to 0.5..0.85.
            const std::uint64_t e = report.fragments_expected;
            const std::uint64_t l = report.fragments_lost;
            std::uint64_t lnum = 2 * e - l;
            std::uint64_t lden = 2 * e;
            if (lnum * 100 > 85 * lden) lnum = 85, lden = 100;
            if (lnum * 2 < lden) lnum = 1, lden = 2;
            if (lnum * den < num * lden) num = lnum, den = lden;
          }
          recovery_rate_kbps_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(received_kbps, rate));
          recovery_start_us_ = now_us;
          // Twice the base: min(R, max(R/2, received)), kept whole.
          const std::uint64_t base2 =
              std::min<std::uint64_t>(2ull * rate, std::max<std::uint64_t>(rate, 2 * received_kbps));
          const auto lowered = static_cast<std::uint32_t>(Uint128{base2} * num / (2 * den));
          const std::uint32_t new_rate = std::clamp(lowered, lowest_reachable, rate);
          const std::uint32_t new_divisor =
              std::max(std::min(std::max<std::uint32_t>(ceil_div(floor, new_rate), 1), kMaxDivisor), divisor);
          if (new_divisor > divisor) ++stats_.frame_rate_reductions;
          rate = new_rate;
          divisor = new_divisor;
        }
      }
    }
  } else {
    const bool hold = (delay_known && queuing_us > 10'000) ||
                      (report.fragments_expected >= 20 &&
                       std::uint64_t{report.fragments_lost} * 50 >= std::uint64_t{report.fragments_expected});
    if (!hold && !(last_decrease_us_ && since(now_us, *last_decrease_us_) < kSecond)) {
      increase_allowed = true;
      // Every candidate is a floor of an exact fraction; floor commutes with
      // min and max, so taking them on whole numbers is exact.
      const std::uint64_t r = rate;
      const std::uint64_t below_floor = std::min<std::uint64_t>(r, floor);  // w = below_floor / floor
      if (recovery_rate_kbps_ && since(now_us, recovery_start_us_) > kRecoveryWindowUs) {
        recovery_rate_kbps_.reset();
      }
      std::uint64_t candidate;
      if (recovery_rate_kbps_ && 85 * std::uint64_t{*recovery_rate_kbps_} <= 100 * r &&
          100 * r <= 110 * std::uint64_t{*recovery_rate_kbps_}) {
        // Near the rate that last congested: creep up.
        candidate = std::max(r + 50 * below_floor / floor, 103 * r / 100);
      } else {
        candidate = std::max(r + 100 * below_floor / floor, 108 * r / 100);
      }
      if (below_floor < floor) candidate = std::min(candidate, 11 * r / 10);
      candidate = std::min(candidate, std::max(r, 3 * received_kbps / 2));
      rate = static_cast<std::uint32_t>(std::max(std::min<std::uint64_t>(candidate, ceiling), r));
    }
  }

  frame_rate_step(congested, increase_allowed, sent_kbps, now_us, rate, divisor);
  apply(rate, divisor, now_us);
  return {rate_kbps_, divisor_};
}

void RateController::frame_rate_step(bool congested, bool increase_allowed, std::uint64_t sent_kbps,
                                     std::uint64_t now_us, std::uint32_t& rate, std::uint32_t& divisor) {
  if (probe_ && since(now_us, probe_->began_us) >= kProbeTrialUs) {
    hold_off_us_[probe_->divisor] = kSecond;
    probe_.reset();
  }
  if (congested || divisor < 2) {
    restore_timer_us_.reset();
    idle_timer_us_.reset();
    return;
  }
  const std::uint64_t floor = config_.min_kbps;
  const std::uint64_t ceiling = config_.max_kbps;
  const std::uint64_t d = divisor;
  const std::uint64_t r = rate;
  // R (d - 1) >= 1.2 floor, compared as 5 R (d - 1) >= 6 floor.
  const bool fits_full = 5 * r * (d - 1) >= 6 * floor;

  if (5 * r * (d - 1) >= std::min(6 * floor, 5 * ceiling * (d - 1))) {
    if (!restore_timer_us_) restore_timer_us_ = now_us;
  } else {
    restore_timer_us_.reset();
  }
  if (increase_allowed && !probe_ && 4 * sent_kbps <= 3 * r) {
    if (!idle_timer_us_) idle_timer_us_ = now_us;
  } else {
    idle_timer_us_.reset();
  }

  std::optional<std::uint64_t> wait_us;
  if (fits_full) {
    wait_us = kSecond;
  } else if (!probe_) {
    wait_us = hold_off_us_[divisor];
  }
  if (wait_us && restore_timer_us_ && since(now_us, *restore_timer_us_) >= *wait_us) {
    ++stats_.frame_rate_restores;
    restore_timer_us_ = now_us;
    idle_timer_us_.reset();
    if (!fits_full) {
      probe_ = Probe{now_us, rate, divisor};
      ++stats_.frame_rate_probes;
    }
    divisor -= 1;
    return;
  }
  if (idle_timer_us_ && since(now_us, *idle_timer_us_) >= hold_off_us_[divisor]) {
    // The stream leaves its rate unused: try the smaller divisor at the rate
    // it needs at full quality.
    restore_timer_us_.reset();
    idle_timer_us_.reset();
    probe_ = Probe{now_us, rate, divisor};
    ++stats_.frame_rate_restores;
    ++stats_.frame_rate_probes;
    const std::uint32_t needed = ceil_div(floor, d - 1);
    rate = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max(needed, rate), ceiling));
    divisor -= 1;
  }
}

void RateController::apply(std::uint32_t rate, std::uint32_t divisor, std::uint64_t now_us) {
  if (rate == rate_kbps_ && divisor == divisor_) return;
  rate_time_sum_ += Uint128{rate_kbps_} * since(now_us, last_change_us_);
  last_change_us_ = now_us;
  if (rate > rate_kbps_) ++stats_.increases;
  rate_kbps_ = rate;
  divisor_ = divisor;
  stats_.final_kbps = rate;
  stats_.lowest_kbps = std::min(stats_.lowest_kbps, rate);
  stats_.highest_kbps = std::max(stats_.highest_kbps, rate);
  stats_.highest_frame_rate_divisor = std::max(stats_.highest_frame_rate_divisor, divisor);
  if (timeline_.size() < kMaxTimeline) {
    timeline_.push_back({since(now_us, created_us_) / kMs, rate, divisor});
  }
}

RateStats RateController::stats(std::uint64_t now_us) const {
  RateStats s = stats_;
  s.final_kbps = rate_kbps_;
  const std::uint64_t lifetime_us = since(now_us, created_us_);
  if (lifetime_us == 0) {
    s.mean_kbps = rate_kbps_;
  } else {
    const Uint128 sum = rate_time_sum_ + Uint128{rate_kbps_} * since(now_us, last_change_us_);
    s.mean_kbps = saturate_u32(sum / lifetime_us);
  }
  return s;
}

}  // namespace transport::congestion
