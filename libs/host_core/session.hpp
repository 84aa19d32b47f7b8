#pragma once
// One streaming session, from the answered Hello until its report.
//
// SessionWarmup runs the session's video sender on its own thread while the
// platform still prepares capture and encoder, so the device's first clock
// probes are answered; it gives the video channel back when the session
// proper begins.
//
// run_session runs the session proper on the calling thread: it keeps the
// display awake, makes the session's video sender, starts the receiver
// feedback, control and (when forwarded) pointer threads, runs the pipeline,
// decides why the session ended, says Goodbye when that is due, joins the
// threads in the order feedback, pointer, control and returns the report. The
// first end reason set wins, from whichever thread sets it; every loop sees it
// within one 50 ms wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "host_core/encoded_series.hpp"
#include "host_core/input.hpp"
#include "host_core/input/runner.hpp"
#include "host_core/orientation.hpp"
#include "host_core/pipeline.hpp"
#include "host_core/pointer.hpp"
#include "host_core/power.hpp"
#include "protocol/control.hpp"
#include "transport/clock.hpp"
#include "transport/congestion.hpp"
#include "transport/control.hpp"
#include "transport/datagram.hpp"
#include "transport/secure/sealed_datagram.hpp"
#include "transport/sender.hpp"

namespace host_core::session {

struct SessionConfig {
  std::chrono::microseconds capture_timeout{10'000};
  std::uint32_t max_capture_recoveries = 10;
  bool encoder_load = true;
  bool device_load = true;
  // Its rate settings are replaced per stream (rate_for_stream).
  transport::sender::SenderConfig sender;
  // The session ends when the device has been silent for longer than this.
  std::chrono::microseconds client_timeout{3'000'000};
  std::uint32_t min_bitrate_kbps = 1000;
  std::uint32_t max_bitrate_kbps = 20000;

  transport::congestion::RateConfig rate_for_stream(std::uint32_t width, std::uint32_t height) const;
};

class EndReason {
 public:
  enum class Kind : std::uint8_t {
    Stopped,
    ClientGoodbye,
    ControlLost,
    ClientTimeout,
    PipelineFailed,  // carries a text
    OrientationChanged,
  };

  // Implicit: a reason without a text is just its kind.
  EndReason(Kind kind) : kind_(kind) {}
  static EndReason pipeline_failed(std::string text) {
    EndReason r(Kind::PipelineFailed);
    r.text_ = std::move(text);
    return r;
  }

  Kind kind() const { return kind_; }
  // The failure's text of PipelineFailed, empty otherwise.
  const std::string& text() const { return text_; }

  bool operator==(const EndReason&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

// The variant's name: "Stopped", "ClientGoodbye", ... ("PipelineFailed(text)").
std::string debug_text(const EndReason& reason);
std::ostream& operator<<(std::ostream& out, const EndReason& reason);

// Why the session ended, shared by the session thread and its workers. set
// keeps only the first reason; is_set never blocks.
class Ending {
 public:
  void set(EndReason reason);
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  std::optional<EndReason> reason() const;

 private:
  mutable std::mutex mutex_;
  std::optional<EndReason> reason_;  // guarded by mutex_
  std::atomic<bool> set_{false};
};

// Ends the session as "the pipeline panicked" when dropped: a pipeline that
// leaves by an exception still stops every worker thread. After a normal
// return a reason is already set, so dropping it changes nothing.
class EndOnDrop {
 public:
  explicit EndOnDrop(std::shared_ptr<Ending> ending) : ending_(std::move(ending)) {}
  EndOnDrop(const EndOnDrop&) = delete;
  EndOnDrop& operator=(const EndOnDrop&) = delete;
  ~EndOnDrop();

 private:
  std::shared_ptr<Ending> ending_;
};

// The video sender running ahead of the session, answering the device's clock
// probes (thread "session-warmup"). ping_count may be read from any thread.
class SessionWarmup {
 public:
  static SessionWarmup start(std::unique_ptr<transport::datagram::DatagramChannel> video, std::uint32_t session_id,
                             const transport::clock::MonotonicClock& clock);

  SessionWarmup(SessionWarmup&&) noexcept = default;
  SessionWarmup& operator=(SessionWarmup&&) = delete;
  SessionWarmup(const SessionWarmup&) = delete;
  SessionWarmup& operator=(const SessionWarmup&) = delete;
  // Stops the thread and drops the sender with its channel.
  ~SessionWarmup();

  std::uint64_t ping_count() const { return pings_->load(std::memory_order_relaxed); }
  // Stops and joins the thread and gives the channel back; none when the
  // sender is still shared elsewhere.
  std::unique_ptr<transport::datagram::DatagramChannel> finish() &&;

 private:
  SessionWarmup() = default;
  void stop_and_join();

  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<std::uint64_t>> pings_;
  std::shared_ptr<transport::sender::VideoSender> sender_;
  std::thread thread_;
};

struct OrientationReport {
  protocol::orientation::Orientation orientation = protocol::orientation::Orientation::Landscape;
  bool follow_rotation = false;
  std::uint64_t device_reports = 0;
  std::optional<protocol::orientation::Orientation> last_reported;
  std::optional<protocol::orientation::Orientation> changed_to;

  friend bool operator==(const OrientationReport&, const OrientationReport&) = default;
};

// Filled by the platform from the link's security probe.
struct SessionSecurity {
  std::string device_name;
  std::string device_key;  // the device key's fingerprint
  bool newly_paired = false;
  transport::secure::sealed_datagram::SealStats video;
};

struct SessionReport {
  std::uint32_t session_id = 0;
  EndReason end_reason = EndReason::Kind::Stopped;
  double duration_s = 0.0;
  std::optional<pipeline::PipelineReport> pipeline;  // none when no pipeline run finished
  transport::sender::SenderStats sender;
  std::vector<transport::congestion::RatePoint> bitrate_timeline;
  std::vector<encoded_series::EncodedSecond> encoded_timeline;
  std::optional<std::string> keep_awake_error;
  // None when the control thread ended abnormally: written with no mode.
  std::optional<input::runner::InputReport> input;
  OrientationReport orientation;
  pointer::PointerReport pointer;
  std::optional<SessionSecurity> security;
};

namespace detail {

// Everything run_session needs besides the pipeline's capturer and encoder.
struct SessionParts {
  std::shared_ptr<transport::control::ControlChannel> control;
  std::unique_ptr<transport::datagram::DatagramChannel> video;
  protocol::control::HelloAccept accept;
  transport::clock::MonotonicClock clock;
  SessionConfig config;
  const std::atomic<bool>* stop = nullptr;
  std::shared_ptr<power::PowerAssertion> power;
  input::SessionInput input;
  orientation::OrientationSwitch orientation;
  std::unique_ptr<pointer::PointerSource> pointer;
};

using RunPipeline = std::function<pipeline::PipelineRun(pipeline::FrameSink& sink, const std::function<bool()>& stop)>;
// Starts one worker thread running `body`; the error is the system's text.
using StartThread = std::function<base::Result<std::thread, std::string>(std::function<void()> body)>;

base::Result<std::thread, std::string> start_std_thread(std::function<void()> body);

// The device has been silent for longer than `timeout`: since it was last
// heard, or since the session started when it never was.
bool client_timed_out(std::uint64_t now_us, std::optional<std::uint64_t> last_heard_us, std::uint64_t start_us,
                      std::chrono::microseconds timeout);

pipeline::PipelineConfig pipeline_config(const SessionConfig& config, const protocol::control::HelloAccept& accept);

SessionReport run_session(SessionParts parts, const RunPipeline& run_pipeline, const StartThread& start_thread);

}  // namespace detail

// `video` is the channel SessionWarmup::finish gave back; `accept` the values
// the HelloAccept carried. Setting `stop` ends the session as Stopped. The
// pointer thread runs only when `pointer` is given and the HelloAccept agreed
// pointer forwarding.
template <class Picture>
SessionReport run_session(std::shared_ptr<transport::control::ControlChannel> control,
                          std::unique_ptr<transport::datagram::DatagramChannel> video,
                          const protocol::control::HelloAccept& accept, pipeline::Capturer<Picture>& capturer,
                          pipeline::Encoder<Picture>& encoder, const transport::clock::MonotonicClock& clock,
                          const SessionConfig& config, const std::atomic<bool>& stop,
                          std::shared_ptr<power::PowerAssertion> power, input::SessionInput input,
                          orientation::OrientationSwitch orientation, std::unique_ptr<pointer::PointerSource> pointer) {
  const pipeline::PipelineConfig pipeline_config = detail::pipeline_config(config, accept);
  detail::SessionParts parts{.control = std::move(control),
                             .video = std::move(video),
                             .accept = accept,
                             .clock = clock,
                             .config = config,
                             .stop = &stop,
                             .power = std::move(power),
                             .input = std::move(input),
                             .orientation = std::move(orientation),
                             .pointer = std::move(pointer)};
  return detail::run_session(
      std::move(parts),
      [&](pipeline::FrameSink& sink, const std::function<bool()>& should_stop) {
        return pipeline::run_pipeline(capturer, encoder, sink, clock, pipeline_config, should_stop);
      },
      detail::start_std_thread);
}

}  // namespace host_core::session
