#pragma once
// The capture-encode-send loop of one session. On the session's own thread it
// takes pictures from a capturer, hands them to an encoder, drains the encoded
// access units into the frame sink (the session's video sender), paces capture
// to a frame interval that the receiver's feedback, the encoder's load and the
// device's display reports can stretch, forces keyframes when they are needed,
// restarts a lost capture stream, applies the target bitrate and measures
// everything for the session report.
//
// The loop is generic over the picture type the capturer hands out and the
// encoder takes; everything else lives in LoopState. The loop, its state and
// its adapters belong to one thread; the sink and the encoder guard their own
// state against their other threads.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "host_core/device_load.hpp"
#include "host_core/encoded_series.hpp"
#include "host_core/encoder_load.hpp"
#include "host_core/instant.hpp"
#include "telemetry/telemetry.hpp"
#include "transport/clock.hpp"
#include "transport/error.hpp"
#include "transport/sender.hpp"

namespace host_core::pipeline {

using instant::Instant;
using transport::sender::EncodedFrame;
using transport::sender::FrameSink;

class PipelineError {
 public:
  enum class Kind : std::uint8_t {
    CaptureLost,  // "capture was lost"
    Capture,      // "capture failed: {}"
    Encoder,      // "encoder failed: {}"
    Send,         // "send failed: {}"
  };

  static PipelineError capture_lost() { return PipelineError(Kind::CaptureLost, {}); }
  static PipelineError capture(std::string text) { return PipelineError(Kind::Capture, std::move(text)); }
  static PipelineError encoder(std::string text) { return PipelineError(Kind::Encoder, std::move(text)); }
  static PipelineError send(transport::TransportError e);

  Kind kind() const { return kind_; }
  // The carried text of Capture and Encoder, the transport's text of Send.
  const std::string& detail() const { return detail_; }
  // The send error of Send (unset otherwise).
  const std::optional<transport::TransportError>& transport_error() const { return transport_; }
  std::string text() const;

  bool operator==(const PipelineError&) const = default;

 private:
  PipelineError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::optional<transport::TransportError> transport_;
};

std::ostream& operator<<(std::ostream& out, const PipelineError& e);

template <class Picture>
struct Captured {
  std::optional<std::uint64_t> presented_us;  // when the screen showed it, if known
  Picture frame;
  std::uint64_t captured_us = 0;  // when the capturer handed it out
};

// The session's capturer. Called only from the pipeline thread.
template <class Picture>
class Capturer {
 public:
  virtual ~Capturer() = default;
  // A picture newer than the last one, waiting at most `timeout`; none on
  // time-out; CaptureLost when the stream stopped and can be restarted.
  virtual base::Result<std::optional<Captured<Picture>>, PipelineError> capture(std::chrono::microseconds timeout) = 0;
  // The newest picture again at once, without a presentation time; none when
  // there never was one.
  virtual base::Result<std::optional<Captured<Picture>>, PipelineError> capture_current() = 0;
  virtual base::Result<void, PipelineError> reinitialize() = 0;
};

// The session's encoder. Called from the pipeline thread; frames_in_flight
// reads state the encoder's own threads update, under its lock.
template <class Picture>
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Queues one picture; the output carries `capture_us` exactly. The picture
  // is only borrowed for the call.
  virtual base::Result<void, PipelineError> submit(const Picture& picture, std::uint64_t capture_us,
                                                   bool force_keyframe) = 0;
  // The next encoded frame, waiting at most `timeout` (zero: not at all).
  virtual base::Result<std::optional<EncodedFrame>, PipelineError> poll_output(std::chrono::microseconds timeout) = 0;
  virtual base::Result<void, PipelineError> set_bitrate(std::uint32_t kbps) = 0;
  // Pictures submitted whose output has not come yet.
  virtual std::size_t frames_in_flight() const = 0;
};

struct PipelineConfig {
  std::chrono::microseconds capture_timeout{10'000};
  std::uint32_t frame_rate_millihertz = 60'000;
  std::uint32_t max_capture_recoveries = 10;
  bool encoder_load = true;
  bool device_load = true;

  // 10^12 / max(rate, 1) nanoseconds: 16,666,666 ns at 60 Hz.
  std::chrono::nanoseconds base_interval() const;
};

struct Latencies {
  telemetry::LatencyRecorder present_to_capture;
  telemetry::LatencyRecorder encode_latency;
  telemetry::LatencyRecorder send_latency;
  telemetry::LatencyRecorder host_latency;
  telemetry::LatencyRecorder inside_encoder;
};

struct PipelineReport {
  std::uint64_t frames_captured = 0;
  std::uint64_t frames_encoded = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t encoded_bytes = 0;
  std::uint64_t frames_without_peer = 0;
  std::uint64_t capture_recoveries = 0;
  std::uint64_t bitrate_changes = 0;
  std::uint64_t bitrate_change_failures = 0;
  std::optional<telemetry::LatencySummary> present_to_capture;
  std::optional<telemetry::LatencySummary> encode_latency;
  std::optional<telemetry::LatencySummary> send_latency;
  std::optional<telemetry::LatencySummary> host_latency;
  std::optional<telemetry::LatencySummary> inside_encoder;
  encoder_load::EncoderLoadStats encoder_load;
  std::optional<device_load::DeviceLoadStats> device_load;
};

// What run_pipeline gives back: the report and the timeline on every outcome.
struct PipelineRun {
  PipelineReport report;
  std::vector<encoded_series::EncodedSecond> encoded_timeline;
  base::Result<void, PipelineError> outcome;  // success: stopped
};

// When the next picture is due. Capturing may start a quarter of an interval
// early; an early capture keeps the cadence of the due times, a late one
// restarts it from the capture moment, and a fresh picture (one the screen
// presented) schedules the next about 1% sooner so capture locks onto the
// display's refresh rather than drifting behind it.
class CaptureSchedule {
 public:
  explicit CaptureSchedule(Instant start) : next_due_(start) {}

  Instant earliest(std::chrono::nanoseconds interval) const;
  void captured(Instant at, std::chrono::nanoseconds interval, bool fresh);

 private:
  Instant due(std::chrono::nanoseconds interval) const;

  std::optional<Instant> last_;
  Instant next_due_;
  std::chrono::nanoseconds interval_{0};
};

// The running loop's state: counters, recorders, adapters, the encoded
// series and the pictures inside the encoder.
class LoopState {
 public:
  static constexpr std::size_t kMaxInFlight = 64;

  LoopState(const PipelineConfig& config, Instant start);

  // The frame interval for this pass: the base interval times the larger of
  // the sender's and the encoder's divisors, never shorter than the device's
  // rung.
  std::chrono::nanoseconds slot(std::chrono::nanoseconds base, std::uint32_t sender_divisor) const;
  // Settles the in-flight entry of one output frame.
  void frame_out(std::uint64_t capture_us, bool keyframe, Instant now);
  // Remembers a submitted picture.
  void submitted(Instant now, std::uint64_t capture_us, std::chrono::nanoseconds interval);
  // Passes a display report on to the device-load adapter once per sequence.
  void display_report(const std::optional<protocol::video::DisplayReport>& report, std::chrono::nanoseconds interval,
                      Instant now);
  void capture_recovered();
  // Tells the series the target in the first pass and whenever it changed.
  void series_target(Instant now, std::uint32_t kbps, bool first_pass);

  std::chrono::microseconds since_start(Instant now) const;
  PipelineRun finish(Instant now, base::Result<void, PipelineError> outcome) &&;

  // Counted by the loop and by deliver.
  PipelineReport counts;  // the eight counters only, until finish
  Latencies latencies;
  encoded_series::EncodedSeries series;
  bool force_keyframe = true;

 private:
  struct InFlight {
    Instant submitted;
    std::uint64_t capture_us;
    std::chrono::nanoseconds interval;
  };

  Instant start_;
  std::optional<encoder_load::EncoderLoad> encoder_load_;
  std::optional<device_load::DeviceLoad> device_load_;
  std::optional<std::uint32_t> last_report_sequence_;
  std::optional<std::uint32_t> series_kbps_;
  std::deque<InFlight> in_flight_;
};

// Counts one encoded frame, records its latencies and sends it. A sink that
// has no peer yet makes the frame count as sent without a peer and forces the
// next keyframe; any other send error is the pipeline's.
base::Result<void, PipelineError> deliver(EncodedFrame frame, FrameSink& sink,
                                          const transport::clock::MonotonicClock& clock, LoopState& state);

namespace detail {
// The longest single wait for output: the time until `earliest`, at least
// 1 ms, at most `capture_timeout`.
std::chrono::microseconds output_wait(Instant earliest, Instant now, std::chrono::microseconds capture_timeout);
}  // namespace detail

// Runs until `stop` (asked once per pass) holds or an error ends it.
template <class Picture, class Stop>
PipelineRun run_pipeline(Capturer<Picture>& capturer, Encoder<Picture>& encoder, FrameSink& sink,
                         const transport::clock::MonotonicClock& clock, const PipelineConfig& config, Stop&& stop) {
  const std::chrono::nanoseconds base = config.base_interval();
  LoopState state(config, instant::now(clock));
  CaptureSchedule schedule(instant::now(clock));
  std::uint32_t losses = 0;
  std::optional<std::uint32_t> applied_kbps;
  bool first_pass = true;
  auto end = [&](base::Result<void, PipelineError> outcome) {
    return std::move(state).finish(instant::now(clock), std::move(outcome));
  };
  if (stop()) return end(base::ok);

  for (;;) {
    // Drain whatever the encoder finished, without waiting.
    for (;;) {
      auto out = encoder.poll_output(std::chrono::microseconds(0));
      if (!out.ok()) return end(base::Err{std::move(out).error()});
      if (!out->has_value()) break;
      if (auto sent = deliver(std::move(**out), sink, clock, state); !sent.ok())
        return end(base::Err{std::move(sent).error()});
    }

    if (sink.take_keyframe_request()) state.force_keyframe = true;
    const std::chrono::nanoseconds interval = state.slot(base, std::max<std::uint32_t>(sink.frame_rate_divisor(), 1));
    state.display_report(sink.display_report(), interval, instant::now(clock));

    const std::uint32_t kbps = sink.target_kbps();
    if (first_pass || applied_kbps != kbps) {
      if (encoder.set_bitrate(kbps).ok()) {
        ++state.counts.bitrate_changes;
      } else {
        ++state.counts.bitrate_change_failures;  // not retried until the target changes
      }
      applied_kbps = kbps;
    }
    state.series_target(instant::now(clock), kbps, first_pass);

    const Instant now = instant::now(clock);
    const Instant earliest = schedule.earliest(interval);
    if (now >= earliest && encoder.frames_in_flight() <= 1) {
      const std::uint64_t t_us = clock.now_us();
      const Instant w = instant::at(std::chrono::microseconds(t_us));
      auto got = capturer.capture(config.capture_timeout);
      if (!got.ok()) {
        if (got.error().kind() != PipelineError::Kind::CaptureLost) return end(base::Err{std::move(got).error()});
        if (++losses > config.max_capture_recoveries) return end(base::Err{PipelineError::capture_lost()});
        ++state.counts.capture_recoveries;
        if (auto again = capturer.reinitialize(); !again.ok()) return end(base::Err{std::move(again).error()});
        state.force_keyframe = true;
        state.capture_recovered();
      } else {
        std::optional<Captured<Picture>> picture = std::move(*got);
        if (!picture && state.force_keyframe) {
          auto current = capturer.capture_current();
          if (!current.ok()) return end(base::Err{std::move(current).error()});
          picture = std::move(*current);
        }
        if (picture) {
          ++state.counts.frames_captured;
          const auto& presented = picture->presented_us;
          Instant at = w;
          if (presented && *presented >= t_us) at = w + std::chrono::microseconds(*presented - t_us);
          schedule.captured(at, interval, presented.has_value());
          std::uint64_t capture_us = picture->captured_us;
          if (presented && *presented <= picture->captured_us) {
            capture_us = *presented;
            state.latencies.present_to_capture.record(picture->captured_us - *presented);
          }
          const Instant submit_at = instant::now(clock);
          auto submitted = encoder.submit(picture->frame, capture_us, state.force_keyframe);
          picture.reset();  // the picture is released either way
          if (!submitted.ok()) return end(base::Err{std::move(submitted).error()});
          state.submitted(submit_at, capture_us, interval);
          state.force_keyframe = false;
          losses = 0;
        }
      }
    } else {
      auto out = encoder.poll_output(detail::output_wait(earliest, now, config.capture_timeout));
      if (!out.ok()) return end(base::Err{std::move(out).error()});
      if (out->has_value()) {
        if (auto sent = deliver(std::move(**out), sink, clock, state); !sent.ok())
          return end(base::Err{std::move(sent).error()});
      }
    }

    if (stop()) return end(base::ok);
    first_pass = false;
  }
}

}  // namespace host_core::pipeline
