/*
 * Holds the parts of the capture loop that do not depend on the picture type. Each submitted
 * picture leaves an entry in LoopState, and deliver settles it when the encoder's output returns
 * with the same capture time, before the frame goes to the sink. CaptureSchedule turns past
 * captures into the next due time, and output_wait turns that into how long the loop may block on
 * the encoder. finish moves the series out of the state, so it has to come last.
 */
#include "host_core/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace host_core::pipeline {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

// Gives 0 when the stamps are equal or reversed; the unsigned subtraction would otherwise wrap to
// a huge latency.
std::uint64_t micros_between(std::uint64_t later_us, std::uint64_t earlier_us) {
  return later_us > earlier_us ? later_us - earlier_us : 0;
}

std::uint64_t saturating_us(nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count() / 1000);
}

}  // namespace

PipelineError PipelineError::send(transport::TransportError e) {
  // The text has to be read before the next line moves the error away.
  PipelineError p(Kind::Send, e.text());
  p.transport_ = std::move(e);
  return p;
}

std::string PipelineError::text() const {
  switch (kind_) {
    case Kind::CaptureLost:
      return "capture was lost";
    case Kind::Capture:
      return fmt::format("capture failed: {}", detail_);
    case Kind::Encoder:
      return fmt::format("encoder failed: {}", detail_);
    case Kind::Send:
      return fmt::format("send failed: {}", detail_);
  }
  return "capture failed: unknown";
}

std::ostream& operator<<(std::ostream& out, const PipelineError& e) { return out << e.text(); }

nanoseconds PipelineConfig::base_interval() const {
  // The floor of 1 keeps a zero rate from dividing by zero; it then yields 1000 seconds.
  return nanoseconds(1'000'000'000'000 / std::max<std::int64_t>(frame_rate_millihertz, 1));
}

// ------------------------------------------------------------------ schedule

Instant CaptureSchedule::due(nanoseconds interval) const {
  // With a new interval the stored due time no longer applies: after a capture at 100 ms, a change
  // to 30 ms makes the next picture due at 130 ms.
  if (!last_ || interval == interval_) return next_due_;
  return *last_ + interval;
}

Instant CaptureSchedule::earliest(nanoseconds interval) const {
  const Instant d = due(interval);
  const nanoseconds early = interval / 4;
  if (d.time_since_epoch() < early) return d;  // would fall before the clock's origin
  return d - early;
}

void CaptureSchedule::captured(Instant at, nanoseconds interval, bool fresh) {
  // At 60 Hz a fresh picture shortens the step from 16,666,666 to 16,501,649 ns.
  const nanoseconds step = fresh ? interval * 100 / 101 : interval;
  // due must run before interval_ and last_ are overwritten below. With a due time of 100 ms, a
  // capture at 98 ms still counts from 100, one at 105 ms from 105.
  next_due_ = std::max(at, due(interval)) + step;
  interval_ = interval;
  last_ = at;
}

// ------------------------------------------------------------------ loop state

LoopState::LoopState(const PipelineConfig& config, Instant start) : start_(start) {
  if (config.encoder_load) encoder_load_.emplace(config.base_interval());
  if (config.device_load) device_load_.emplace(config.frame_rate_millihertz, start);
}

nanoseconds LoopState::slot(nanoseconds base, std::uint32_t sender_divisor) const {
  // The divisors are not multiplied: sender 2 and encoder 3 give 3. A disabled adapter counts as
  // 1.
  const std::uint32_t divisor = std::max({sender_divisor, encoder_load_ ? encoder_load_->divisor() : 1u, 1u});
  const nanoseconds interval = base * divisor;
  if (!device_load_) return interval;
  const nanoseconds device(1'000'000'000'000 / std::max<std::int64_t>(device_load_->rung_millihertz(), 1));
  return std::max(interval, device);
}

// Entries are in submission order, so those ahead of the match are discarded. A capture time that
// matches no entry empties the queue and records nothing.
void LoopState::frame_out(std::uint64_t capture_us, bool keyframe, Instant now) {
  while (!in_flight_.empty()) {
    const InFlight entry = in_flight_.front();
    in_flight_.pop_front();
    if (entry.capture_us != capture_us) continue;  // that picture never came out
    const nanoseconds inside = now - entry.submitted;
    latencies.inside_encoder.record(saturating_us(inside));
    // The load is judged against the interval in force at submission, which may differ from the
    // current one. Keyframes are left out of it.
    if (!keyframe && encoder_load_) encoder_load_->record(inside, entry.interval, now);
    return;
  }
}

void LoopState::submitted(Instant now, std::uint64_t capture_us, nanoseconds interval) {
  if (in_flight_.size() >= kMaxInFlight) in_flight_.pop_front();
  in_flight_.push_back(InFlight{now, capture_us, interval});
}

void LoopState::display_report(const std::optional<protocol::video::DisplayReport>& report, nanoseconds interval,
                               Instant now) {
  if (!device_load_ || !report) return;
  // The loop offers the sink's current report on every pass, so a repeat must not reach the
  // adapter.
  if (last_report_sequence_ == report->sequence) return;
  device_load_->record(*report, interval, now);
  last_report_sequence_ = report->sequence;
}

void LoopState::capture_recovered() {
  if (encoder_load_) encoder_load_->restart();
}

void LoopState::series_target(Instant now, std::uint32_t kbps, bool first_pass) {
  if (!first_pass && series_kbps_ == kbps) return;
  series.set_target(since_start(now), kbps);
  series_kbps_ = kbps;
}

std::chrono::microseconds LoopState::since_start(Instant now) const {
  return std::chrono::duration_cast<std::chrono::microseconds>(now - start_);
}

PipelineRun LoopState::finish(Instant now, base::Result<void, PipelineError> outcome) && {
  PipelineRun run{.report = counts, .encoded_timeline = {}, .outcome = std::move(outcome)};
  PipelineReport& r = run.report;
  r.present_to_capture = latencies.present_to_capture.summary();
  r.encode_latency = latencies.encode_latency.summary();
  r.send_latency = latencies.send_latency.summary();
  r.host_latency = latencies.host_latency.summary();
  r.inside_encoder = latencies.inside_encoder.summary();
  r.encoder_load = encoder_load_ ? encoder_load_->stats() : encoder_load::EncoderLoadStats{};
  if (device_load_) r.device_load = device_load_->stats();
  run.encoded_timeline = std::move(series).finish(since_start(now));
  return run;
}

// ------------------------------------------------------------------ deliver

base::Result<void, PipelineError> deliver(EncodedFrame frame, FrameSink& sink,
                                          const transport::clock::MonotonicClock& clock, LoopState& state) {
  // One reading ends the encode latency and starts the send latency. Captured at 1000, read here
  // at 3000 and sent by 3400 µs: encode 2000, send 400, host 2400.
  const std::uint64_t now_us = clock.now_us();
  const Instant now = instant::at(std::chrono::microseconds(now_us));
  ++state.counts.frames_encoded;
  if (frame.keyframe) ++state.counts.keyframes;
  state.counts.encoded_bytes += frame.data.size();
  state.series.record_frame(state.since_start(now), frame.data.size(), frame.keyframe);
  state.latencies.encode_latency.record(micros_between(now_us, frame.capture_us));
  state.frame_out(frame.capture_us, frame.keyframe, now);

  const std::uint64_t capture_us = frame.capture_us;
  auto sent = sink.send(std::move(frame));
  if (sent.ok()) {
    const std::uint64_t after_us = clock.now_us();
    state.latencies.send_latency.record(micros_between(after_us, now_us));
    state.latencies.host_latency.record(micros_between(after_us, capture_us));
    return base::ok;
  }
  // Not fatal: the frame stays in the encoded counts but adds no send or host latency.
  if (sent.error().kind() == transport::TransportError::Kind::NoPeer) {
    ++state.counts.frames_without_peer;
    state.force_keyframe = true;  // the device will need one to start from
    return base::ok;
  }
  return base::Err{PipelineError::send(std::move(sent).error())};
}

namespace detail {

std::chrono::microseconds output_wait(Instant earliest, Instant now, std::chrono::microseconds capture_timeout) {
  nanoseconds wait = earliest > now ? earliest - now : nanoseconds(0);
  // Even when the earliest time has passed, the loop blocks briefly instead of spinning while the
  // encoder is full.
  if (wait <= 1ms) wait = 1ms;
  auto wait_us = std::chrono::ceil<std::chrono::microseconds>(wait);
  // Applied last, so a capture timeout below 1 ms overrides the floor.
  return std::min(wait_us, capture_timeout);
}

}  // namespace detail

}  // namespace host_core::pipeline
