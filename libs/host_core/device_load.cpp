/*
 * Turns the device's running totals into differences, gathers them into time windows and passes
 * each window's drop share to the governor, whose level is an index into the ladder. Reports must
 * arrive with the interval in force, because a change of interval discards the open window. Totals
 * for the statistics keep counting even while judging is paused.
 */
#include "host_core/device_load.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace host_core::device_load {

// A rung is added only if it is below 90% of the one before: 120,000 gives 120,000, 60,000 and
// 30,000, while 65,000 skips 60,000 because 58,500 is not above it. The floor of 1 keeps a zero
// rate out.
std::vector<std::uint32_t> ladder(std::uint32_t frame_rate_millihertz) {
  std::vector<std::uint32_t> rungs{std::max<std::uint32_t>(frame_rate_millihertz, 1)};
  if (rungs.back() * 0.9 > 60'000) rungs.push_back(60'000);
  if (rungs.back() * 0.9 > 30'000) rungs.push_back(30'000);
  return rungs;
}

// The ladder has at least one rung, so `size() - 1` cannot wrap. It must be initialized before the
// governor, which takes its top level from it.
DeviceLoad::DeviceLoad(std::uint32_t frame_rate_millihertz, Instant now)
    : ladder_(ladder(frame_rate_millihertz)),
      governor_(frame_rate_steps::StepConfig::device_load(), 0, static_cast<std::uint32_t>(ladder_.size() - 1)),
      no_judging_before_(now + kSettle) {}

std::uint32_t DeviceLoad::rate_at(std::uint32_t index) const {
  if (ladder_.empty()) return 1;
  return index < ladder_.size() ? ladder_[index] : ladder_.back();
}

std::uint32_t DeviceLoad::rung_millihertz() const { return std::max<std::uint32_t>(rate_at(rung()), 1); }

void DeviceLoad::record(const protocol::video::DisplayReport& report, std::chrono::nanoseconds interval, Instant now) {
  // The first report only sets the baseline, as totals mean nothing without an earlier value.
  if (!last_) {
    last_ = report;
    return;
  }
  // Unsigned subtraction survives a wrap: from 0xffffffff to 1 is 2 ahead. A repeated or older
  // report gives 0 or a huge value and is ignored.
  const std::uint32_t ahead = report.sequence - last_->sequence;
  if (ahead == 0 || ahead >= 0x7fff'ffffu) return;

  const std::uint32_t delivered = report.frames_delivered - last_->frames_delivered;
  const std::uint32_t dropped = report.frames_dropped - last_->frames_dropped;
  // Stored before the jump check, so after a counter restart the next report is measured from the
  // new totals.
  last_ = report;
  // A jump this large is a restarted counter, not frames.
  if (delivered > kMaxCountJump || dropped > kMaxCountJump) return;

  ++reports_;
  frames_delivered_ += delivered;
  frames_dropped_ += dropped;

  if (now < no_judging_before_) return;
  // The report that opens a window adds nothing to it, since its frames came before the window's
  // start.
  if (!window_) {
    window_ = Window{0, 0, now, interval};
    return;
  }
  if (window_->interval != interval) {
    window_.reset();
    no_judging_before_ = now + kIntervalChangePause;
    return;
  }
  window_->delivered += delivered;
  window_->dropped += dropped;
  if (now - window_->start < kWindow) return;

  const Window closed = *window_;
  window_ = Window{0, 0, now, interval};
  const std::uint64_t total = closed.delivered + closed.dropped;
  if (total < kMinWindowFrames) return;

  frame_rate_steps::LoadWindow w;
  w.load = static_cast<double>(closed.dropped) / static_cast<double>(total);
  // The interval in nanoseconds becomes millihertz, less 1% for rounding: 16,666,667 ns gives
  // about 59,400, so the 60,000 rung still matches. The search runs from the slowest rung up and
  // takes the first that is fast enough; if none is, the target stays 0.
  const double rate = 1e12 / static_cast<double>(std::max<std::int64_t>(interval.count(), 1)) * 0.99;
  w.target = 0;
  for (std::size_t i = ladder_.size(); i-- > 0;) {
    if (ladder_[i] >= rate) {
      w.target = static_cast<std::uint32_t>(i);
      break;
    }
  }
  // Shares from 1% to 6% are neither: of 300 frames, 2 dropped is calm, 19 is overloaded and 10 is
  // in between.
  w.overloaded = w.load > 0.06;
  w.calm = w.load < 0.01;
  last_window_ = w;
  governor_.judge(w, now);
}

DeviceLoadStats DeviceLoad::stats() const {
  // A higher level is a slower rung, so the governor's highest level gives the lowest rate.
  const auto& c = governor_.counters();
  return DeviceLoadStats{.reports = reports_,
                         .frames_delivered = frames_delivered_,
                         .frames_dropped = frames_dropped_,
                         .windows = c.windows,
                         .frame_rate_reductions = c.reductions,
                         .reductions_undone = c.reductions_undone,
                         .frame_rate_restores = c.restores,
                         .failed_restores = c.failed_restores,
                         .lowest_frame_rate_millihertz = rate_at(governor_.highest())};
}

std::optional<std::string> describe(const std::optional<DeviceLoadStats>& stats) {
  if (!stats) return std::nullopt;
  if (stats->reports == 0)
    return "the device sent no display reports (an app from before them): its frame rate was not followed";
  if (stats->frame_rate_reductions == 0) return std::nullopt;
  return fmt::format(
      "the device dropped frames: {} frame-rate reductions ({} undone), {} restores ({} failed), down to {} fps; "
      "{} of {} frames dropped",
      stats->frame_rate_reductions, stats->reductions_undone, stats->frame_rate_restores, stats->failed_restores,
      static_cast<double>(stats->lowest_frame_rate_millihertz) / 1000.0, stats->frames_dropped,
      stats->frames_delivered + stats->frames_dropped);
}

}  // namespace host_core::device_load
