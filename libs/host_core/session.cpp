/*
 * Runs one streaming session and, ahead of it, a short warm-up that polls the same video channel.
 * The worker threads and the calling thread meet in a shared Ending: whichever loop finds a cause
 * to end sets it, and the others notice when they next test it. Worker results travel back through
 * optionals in run_session that are read only after the joins, so an empty optional means that a
 * thread never ran or threw. The warm-up must be finished first, because its sender owns the
 * channel that the session's own sender takes over.
 */
#include "host_core/session.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <utility>

#include "base/thread.hpp"
#include "host_core/input/dispatcher.hpp"

namespace host_core::session {

using namespace std::chrono_literals;
using protocol::control::ControlMessage;
using transport::TransportError;

namespace {

// Upper bound on one blocking poll or receive. A loop tests its stop flag only between waits, so
// this is also about how long a join can take after the flag is set.
constexpr std::chrono::microseconds kWait = 50ms;

// A send that failed because the device closed the connection.
bool lost_the_device(const pipeline::PipelineError& e) {
  // The transport error is optional, so its presence is tested before its kind is read.
  return e.kind() == pipeline::PipelineError::Kind::Send && e.transport_error() &&
         e.transport_error()->kind() == TransportError::Kind::Closed;
}

// Joins its thread when it goes, so no path leaves a worker running.
class Worker {
 public:
  Worker() = default;
  explicit Worker(std::thread t) : thread_(std::move(t)) {}
  Worker(Worker&&) = default;
  Worker& operator=(Worker&& other) {
    // Assigning to a std::thread that is still joinable terminates the process, so the old thread
    // is joined first.
    join();
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~Worker() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

struct ControlOutcome {
  input::runner::InputReport input;
  OrientationReport orientation;
};

// Polls receiver feedback until the session ends. The silence check follows each successful poll,
// so a timeout is noticed at most about one wait late. Setting the ending there needs no return,
// since the loop condition sees it next.
void feedback_loop(Ending& ending, transport::sender::VideoSender& sender,
                   const transport::clock::MonotonicClock& clock, std::uint64_t start_us,
                   std::chrono::microseconds client_timeout) {
  while (!ending.is_set()) {
    auto polled = sender.poll_feedback(kWait);
    if (!polled.ok()) {
      if (polled.error().kind() == TransportError::Kind::Closed) {
        ending.set(EndReason::Kind::ControlLost);
      } else {
        ending.set(EndReason::pipeline_failed(fmt::format("feedback channel: {}", polled.error().text())));
      }
      return;
    }
    if (detail::client_timed_out(clock.now_us(), sender.last_heard_us(), start_us, client_timeout))
      ending.set(EndReason::Kind::ClientTimeout);
  }
}

// Each turn ticks the input runner, looks for a requested orientation change, then waits for one
// message. The tick comes before the wait, so the runner advances even while the device sends
// nothing.
ControlOutcome control_loop(Ending& ending, transport::control::ControlChannel& control,
                            orientation::OrientationSwitch& orientation, input::SessionInput input,
                            const transport::clock::MonotonicClock& clock) {
  const auto initial = orientation.initial();
  OrientationReport report;
  report.orientation = initial.orientation;
  report.follow_rotation = initial.follow_rotation;
  // Devices send bursts of touch frames; 1000 a second with bursts of 200
  // keeps a flood from swamping the injector.
  input::runner::InputRunner runner(std::move(input), input::dispatcher::RateLimit{1000, 200, 200});

  while (!ending.is_set()) {
    runner.tick(clock.now_us(), control);
    if (auto request = orientation.take_request()) {
      (void)control.send(ControlMessage(protocol::control::NewOrientation{*request}));
      // Set after the NewOrientation was sent: when this is the reason that ends the session, the
      // session thread's Goodbye can only follow it. A failed send is ignored because the session
      // ends either way.
      ending.set(EndReason::Kind::OrientationChanged);
      // Recorded even when another thread set its reason first, so changed_to can be present with
      // a different end reason.
      report.changed_to = request->orientation;
      break;
    }
    auto received = control.recv(kWait);
    if (!received.ok()) {
      ending.set(EndReason::Kind::ControlLost);
      break;
    }
    // An empty result means the wait ran out without a message, which is no error.
    if (!received->has_value()) continue;
    const ControlMessage& message = **received;
    if (std::holds_alternative<protocol::control::Goodbye>(message)) {
      ending.set(EndReason::Kind::ClientGoodbye);
    } else if (const auto* held = std::get_if<protocol::control::DeviceHeld>(&message)) {
      orientation.device_held(held->orientation);
      ++report.device_reports;
      report.last_reported = held->orientation;
    } else {
      runner.handle(message, clock.now_us());
    }
  }
  // Reached from every loop exit, so the input report survives a lost connection too. Only an
  // exception skips it.
  return ControlOutcome{std::move(runner).finish(), report};
}

protocol::control::GoodbyeReason goodbye_for(const EndReason& reason) {
  switch (reason.kind()) {
    case EndReason::Kind::PipelineFailed:
      return protocol::control::GoodbyeReason::PipelineFailed;
    case EndReason::Kind::ClientTimeout:
      return protocol::control::GoodbyeReason::TimedOut;
    // Covers Stopped and OrientationChanged. ClientGoodbye and ControlLost would land here too,
    // but run_session sends no Goodbye for them.
    default:
      return protocol::control::GoodbyeReason::Stopped;
  }
}

}  // namespace

transport::congestion::RateConfig SessionConfig::rate_for_stream(std::uint32_t width, std::uint32_t height) const {
  return transport::congestion::RateConfig::for_stream(min_bitrate_kbps, max_bitrate_kbps, width, height);
}

std::string debug_text(const EndReason& reason) {
  switch (reason.kind()) {
    case EndReason::Kind::Stopped:
      return "Stopped";
    case EndReason::Kind::ClientGoodbye:
      return "ClientGoodbye";
    case EndReason::Kind::ControlLost:
      return "ControlLost";
    case EndReason::Kind::ClientTimeout:
      return "ClientTimeout";
    case EndReason::Kind::PipelineFailed:
      // The debug format quotes and escapes the text: a failure text of no "x" prints as
      // PipelineFailed("no \"x\"").
      return fmt::format("PipelineFailed({:?})", reason.text());
    case EndReason::Kind::OrientationChanged:
      return "OrientationChanged";
  }
  return "Stopped";
}

std::ostream& operator<<(std::ostream& out, const EndReason& reason) { return out << debug_text(reason); }

// ------------------------------------------------------------------ ending

void Ending::set(EndReason reason) {
  {
    std::lock_guard lock(mutex_);
    // Later reasons are dropped, so callers may set one without checking whether the session is
    // already ending.
    if (!reason_) reason_ = std::move(reason);
  }
  // Stored after the reason, with release order, so a thread that sees is_set return true also
  // finds a reason.
  set_.store(true, std::memory_order_release);
}

std::optional<EndReason> Ending::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

EndOnDrop::~EndOnDrop() {
  if (ending_) ending_->set(EndReason::pipeline_failed("the pipeline panicked"));
}

// ------------------------------------------------------------------ warm-up

SessionWarmup SessionWarmup::start(std::unique_ptr<transport::datagram::DatagramChannel> video,
                                   std::uint32_t session_id, const transport::clock::MonotonicClock& clock) {
  SessionWarmup w;
  w.sender_ = std::make_shared<transport::sender::VideoSender>(std::move(video), session_id, clock);
  w.stop_ = std::make_shared<std::atomic<bool>>(false);
  w.pings_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The sender outlives the thread: finish and the destructor join first.
  auto* sender = w.sender_.get();
  // The thread holds shared copies of the flag and counter, not the SessionWarmup itself, so that
  // object can be moved while the thread runs. The sender is passed as a raw pointer to keep its
  // use count at one, which finish requires.
  auto stop = w.stop_;
  auto pings = w.pings_;
  try {
    w.thread_ = std::thread([sender, stop, pings] {
      base::set_thread_name("session-warmup");
      while (!stop->load(std::memory_order_acquire)) {
        auto polled = sender->poll_feedback(kWait);
        // A failed poll ends the thread quietly; the channel can still be taken back with finish.
        if (!polled.ok()) return;
        if (*polled && (*polled)->is<transport::sender::Feedback::ProbeAnswered>())
          pings->fetch_add(1, std::memory_order_relaxed);
      }
    });
  } catch (const std::system_error&) {
    // Without the thread the device's first probes go unanswered until the
    // session proper starts; nothing else depends on it.
  }
  return w;
}

void SessionWarmup::stop_and_join() {
  // Null in a moved-from object, whose destructor still comes through here. A second call is
  // harmless because the thread is no longer joinable.
  if (stop_) stop_->store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

SessionWarmup::~SessionWarmup() { stop_and_join(); }

std::unique_ptr<transport::datagram::DatagramChannel> SessionWarmup::finish() && {
  stop_and_join();
  auto sender = std::move(sender_);
  // Also yields null for a moved-from object or a second finish, since the sender is then gone.
  if (!sender || sender.use_count() != 1) return nullptr;
  return std::move(*sender).into_channel();
}

// ------------------------------------------------------------------ run_session

namespace detail {

bool client_timed_out(std::uint64_t now_us, std::optional<std::uint64_t> last_heard_us, std::uint64_t start_us,
                      std::chrono::microseconds timeout) {
  const std::uint64_t last = last_heard_us.value_or(start_us);
  // The first test prevents unsigned wrap-around when the last sign of life is later than now_us.
  // The limit itself is still allowed: with a timeout of 3000000 and last at 1000000, 4000000 is
  // not timed out but 4000001 is.
  return now_us > last && now_us - last > static_cast<std::uint64_t>(timeout.count());
}

base::Result<std::thread, std::string> start_std_thread(std::function<void()> body) {
  // std::thread reports a failed start by throwing; run_session expects a Result, which it turns
  // into an end reason.
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return base::Err{std::string(e.what())};
  }
}

pipeline::PipelineConfig pipeline_config(const SessionConfig& config, const protocol::control::HelloAccept& accept) {
  // The frame rate is the one agreed in the HelloAccept; the other settings come from the host's
  // configuration.
  return pipeline::PipelineConfig{.capture_timeout = config.capture_timeout,
                                  .frame_rate_millihertz = accept.frame_rate_millihertz,
                                  .max_capture_recoveries = config.max_capture_recoveries,
                                  .encoder_load = config.encoder_load,
                                  .device_load = config.device_load};
}

SessionReport run_session(SessionParts parts, const RunPipeline& run_pipeline, const StartThread& start_thread) {
  const transport::clock::MonotonicClock clock = parts.clock;
  const auto started_at = std::chrono::steady_clock::now();
  const std::uint64_t start_us = clock.now_us();
  std::optional<power::PowerHold> power_hold = power::PowerHold::acquire(parts.power);
  // Copied now because the hold is released before the report is built.
  const std::optional<std::string> keep_awake_error = power_hold->error();

  transport::sender::SenderConfig sender_config = parts.config.sender;
  sender_config.rate = parts.config.rate_for_stream(parts.accept.stream_width, parts.accept.stream_height);
  auto sender = std::make_shared<transport::sender::VideoSender>(std::move(parts.video), parts.accept.session_id, clock,
                                                                 sender_config);
  auto ending = std::make_shared<Ending>();
  auto control = parts.control;

  // What the threads hand back; read only after they are joined.
  std::optional<ControlOutcome> control_outcome;
  std::optional<pointer::PointerReport> pointer_report;
  std::optional<pipeline::PipelineRun> run;

  // Declared after everything the thread bodies capture by reference. Destruction runs in reverse,
  // so the threads are joined before those objects go away; keep new shared state above this line.
  Worker feedback, pointer_thread, control_thread;  // joined on any early exit...
  EndOnDrop end_on_exit(ending);                    // ...after this has ended their loops
  // On failure this sets the ending, which also stops the threads already running, and the false
  // result skips the later starts and the pipeline.
  auto start = [&](Worker& worker, std::string_view what, std::function<void()> body) {
    auto t = start_thread(std::move(body));
    if (!t.ok()) {
      ending->set(EndReason::pipeline_failed(fmt::format("cannot start the {} thread: {}", what, t.error())));
      return false;
    }
    worker = Worker(std::move(t).value());
    return true;
  };

  bool all_started =
      start(feedback, "feedback", [&ending, &sender, &clock, start_us, timeout = parts.config.client_timeout] {
        try {
          feedback_loop(*ending, *sender, clock, start_us, timeout);
        } catch (...) {
          ending->set(EndReason::pipeline_failed("the feedback thread failed"));
        }
      });

  if (all_started) {
    // std::function needs a copyable callable, so the input sits behind a shared_ptr and is moved
    // out when the body runs. The body must therefore run only once.
    all_started = start(control_thread, "control",
                        [&ending, &control, &control_outcome, &clock, orientation = parts.orientation,
                         input = std::make_shared<input::SessionInput>(std::move(parts.input))]() mutable {
                          try {
                            control_outcome = control_loop(*ending, *control, orientation, std::move(*input), clock);
                          } catch (...) {
                            // A deaf session must not stream on: end it.
                            ending->set(EndReason::Kind::ControlLost);
                          }
                        });
  }

  const bool forward_pointer = parts.pointer && parts.accept.pointer_forwarding;
  bool pointer_started = false;
  if (all_started && forward_pointer) {
    // The source stays owned by parts, which outlives the thread. Unlike the other two workers, a
    // failure here does not end the session.
    all_started = start(
        pointer_thread, "pointer", [&ending, &control, &sender, &pointer_report, &clock, source = parts.pointer.get()] {
          try {
            pointer::PointerFeed feed(*source);
            pointer::PointerActions actions{
                .send_control = [&](const ControlMessage& m) { return control->send(m).ok(); },
                .send_position =
                    [&](const protocol::pointer::PointerPosition& p) { return sender->send_pointer(p).ok(); },
                .should_stop = [&] { return ending->is_set(); },
                .now_us = [&] { return clock.now_us(); }};
            pointer_report = pointer::run_pointer(*source, feed, actions);
          } catch (...) {
            // Left without a report: counted as on the device with nothing done.
          }
        });
    pointer_started = all_started;
  }

  if (all_started) {
    const std::atomic<bool>* stop = parts.stop;
    const std::function<bool()> should_stop = [stop, &ending] {
      // The caller's flag may be null and is read only here. The workers learn of it once the
      // pipeline has returned and the ending is set below.
      return (stop && stop->load(std::memory_order_acquire)) || ending->is_set();
    };
    try {
      // Lives inside the try block, so unwinding sets the failure before the catch body runs.
      EndOnDrop guard(ending);
      run = run_pipeline(*sender, should_stop);
      if (run->outcome.ok()) {
        // Has no effect if a worker ended the session first, for example with ClientTimeout: the
        // pipeline then merely stopped on request.
        ending->set(EndReason::Kind::Stopped);
      } else if (lost_the_device(run->outcome.error())) {
        // The device hung up and the pipeline's send saw it first: the same
        // end as when the control or feedback thread sees it, and no Goodbye.
        ending->set(EndReason::Kind::ControlLost);
      } else {
        ending->set(EndReason::pipeline_failed(run->outcome.error().text()));
      }
    } catch (...) {
      // The guard has ended the session as panicked.
      run.reset();
    }
  }
  power_hold.reset();

  const EndReason reason = ending->reason().value_or(EndReason::Kind::Stopped);
  // No Goodbye answers the device's own, and none is sent over a lost connection. An orientation
  // change does send one, with reason Stopped.
  if (reason.kind() != EndReason::Kind::ClientGoodbye && reason.kind() != EndReason::Kind::ControlLost) {
    (void)control->send(ControlMessage(protocol::control::Goodbye{goodbye_for(reason)}));
  }

  // Every path to here has set the ending, so the loops are on their way out. Joining a Worker
  // that was never started does nothing. The outcomes below must not be read before these joins.
  feedback.join();
  pointer_thread.join();
  control_thread.join();

  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started_at;

  SessionReport report;
  report.session_id = parts.accept.session_id;
  report.end_reason = reason;
  report.duration_s = elapsed.count();
  if (run) {
    report.pipeline = std::move(run->report);
    report.encoded_timeline = std::move(run->encoded_timeline);
  }
  report.sender = sender->stats();
  report.bitrate_timeline = sender->rate_timeline();
  report.keep_awake_error = keep_awake_error;
  if (control_outcome) {
    report.input = std::move(control_outcome->input);
    report.orientation = control_outcome->orientation;
  } else {
    // Without a control outcome, the report falls back to the orientation agreed in the
    // HelloAccept.
    report.orientation.orientation = parts.accept.orientation.orientation;
    report.orientation.follow_rotation = parts.accept.orientation.follow_rotation;
  }
  if (pointer_report) {
    report.pointer = *pointer_report;
  } else if (pointer_started) {
    // Tells a pointer thread that started but failed from one that was never started, which keeps
    // the default report.
    report.pointer.on_device = true;
  }
  return report;
}

}  // namespace detail

}  // namespace host_core::session
