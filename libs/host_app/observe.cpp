/*
 * Wraps one served session so that its life can be reported and its end requested from outside.
 * serve_client makes the session's stop flag, starts a Watcher on it and calls observe_session,
 * which puts ObservedControl and ObservedVideo in place of the client's channels before the
 * platform serves it. The two wrappers share an Agreed: the control side records the stream when a
 * HelloAccept goes out, and the video side takes it at the next fragment and reports streaming.
 * The stop flag is shared by the watcher, the video wrapper and the SessionHandle; this code only
 * ever sets it, never clears it.
 */
#include "host_app/observe.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "host_app/orientation.hpp"
#include "protocol/video.hpp"

namespace host_app::observe {

namespace msg = protocol::control;
namespace server = host_core::server;
using transport::TransportError;

namespace {

constexpr std::chrono::milliseconds kWatchNap{50};

// The pointer looks into `d`, so it is good only while the decoded value lives. sent() keeps that
// value in a local; is_video_fragment() passes a temporary and only tests the pointer for null.
template <class Decoded>
const protocol::video::Fragment* fragment_of(const Decoded& d) {
  return d.ok() ? std::get_if<protocol::video::Fragment>(&d->body) : nullptr;
}

// Copies the server's and the application's stop flags into the session's
// until the session is over.
class Watcher {
 public:
  Watcher(const StopFlag& server_stop, std::shared_ptr<const std::atomic<bool>> app_stop,
          std::shared_ptr<std::atomic<bool>> session_stop)
      : server_stop_(server_stop), app_stop_(std::move(app_stop)), session_stop_(std::move(session_stop)) {}
  // The thread captures `this`, so the object must stay where it is.
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() { finish(); }

  base::Result<void, std::string> start() {
    try {
      thread_ = std::thread([this] { watch(); });
    } catch (const std::system_error& e) {
      return base::Err{fmt::format("cannot watch the session: {}", e.what())};
    }
    return base::ok;
  }

  // Can be called twice: after an explicit finish(), or a start() that failed, the destructor
  // finds no joinable thread. `done_` is set under the mutex so that the change cannot fall
  // between the watcher's test and its sleep, which would lose the wake-up.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    woken_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (server_stop_.load() || app_stop_->load()) {
        session_stop_->store(true);
        return;
      }
      // The stop flags are plain atomics that wake nobody, hence the polling. The wait releases
      // the mutex, which lets finish() set `done_` and end the nap early.
      woken_.wait_for(lock, kWatchNap, [&] { return done_; });
    }
  }

  // A reference to the caller's flag: the thread must be joined before that flag goes away.
  const StopFlag& server_stop_;
  const std::shared_ptr<const std::atomic<bool>> app_stop_;
  const std::shared_ptr<std::atomic<bool>> session_stop_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool done_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace

void SessionHandle::end_by_user() const {
  (void)control->send(msg::Goodbye{msg::GoodbyeReason::Other});
  // Set after the Goodbye and whatever the send's result, so a broken link still ends the session.
  // The Goodbye sent here does not count as the device's: only a received one does.
  session_stop->store(true);
}

void Agreed::record(StreamInfo stream) {
  std::lock_guard lock(mutex_);
  stream_ = stream;
}

std::optional<StreamInfo> Agreed::take_at_first_frame() {
  if (taken()) return std::nullopt;
  std::optional<StreamInfo> stream;
  {
    std::lock_guard lock(mutex_);
    // Two senders can both get past the taken() test; the exchange under the lock gives the stream
    // to just one of them.
    stream = std::exchange(stream_, std::nullopt);
  }
  // Stays false when nothing was recorded, so a fragment sent before the HelloAccept does not use
  // up the one report.
  if (stream) taken_.store(true, std::memory_order_release);
  return stream;
}

void LiveCounter::sent(base::ByteSpan datagram, std::uint64_t now_us) {
  const auto decoded = protocol::video::decode_datagram(datagram);
  const auto* fragment = fragment_of(decoded);
  if (fragment == nullptr) return;
  bytes_ += datagram.size();
  // Indexes start at 0: of 5 fragments, index 4 closes the frame. Earlier fragments add bytes
  // only.
  if (static_cast<std::uint32_t>(fragment->fragment_index) + 1 == fragment->fragment_count) {
    ++frames_;
    // A capture time ahead of `now_us` adds 0 instead of wrapping the unsigned difference.
    latency_sum_us_ += now_us > fragment->capture_us ? now_us - fragment->capture_us : 0;
  }
}

// Example: 60 frames, 2,500,000 bytes and a latency sum of 480,000 us over 1,250,000 us give 48
// frames per second, 16 megabits per second and 8 ms. There is no timer: this runs after a
// successful send, so a pause in sending stretches the period, and the division by the real
// elapsed time keeps the rates right.
std::optional<LiveNumbers> LiveCounter::report(std::uint64_t now_us) {
  const std::uint64_t elapsed_us = now_us > since_us_ ? now_us - since_us_ : 0;
  if (elapsed_us < 1'000'000) return std::nullopt;
  const double seconds = static_cast<double>(elapsed_us) / 1e6;
  LiveNumbers numbers;
  numbers.frames_per_second = static_cast<double>(frames_) / seconds;
  numbers.megabits_per_second = static_cast<double>(bytes_) * 8 / seconds / 1'000'000;
  // Without a finished frame there is no average to take, and the latency keeps its default.
  if (frames_ > 0) numbers.host_latency_ms = static_cast<double>(latency_sum_us_) / static_cast<double>(frames_) / 1000;
  frames_ = bytes_ = latency_sum_us_ = 0;
  since_us_ = now_us;
  return numbers;
}

bool is_video_fragment(base::ByteSpan datagram) {
  return fragment_of(protocol::video::decode_datagram(datagram)) != nullptr;
}

base::Result<void, TransportError> ObservedControl::send(const msg::ControlMessage& message) {
  auto sent = inner_->send(message);
  // A HelloAccept that failed to go out agrees nothing, so it is not recorded.
  if (!sent.ok()) return sent;
  if (const auto* accept = std::get_if<msg::HelloAccept>(&message)) {
    agreed_->record(StreamInfo{accept->frame_rate_millihertz, accept->stream_width, accept->stream_height,
                               accept->codec});
  }
  return sent;
}

base::Result<std::optional<msg::ControlMessage>, TransportError> ObservedControl::recv(
    std::chrono::microseconds timeout) {
  auto received = inner_->recv(timeout);
  // A receive can succeed without a message, so the optional is tested before the variant inside
  // it.
  if (received.ok() && *received && std::holds_alternative<msg::Goodbye>(**received)) said_goodbye_->store(true);
  return received;
}

// The clock is read from `parts_`, since `parts` has been moved from by then. This relies on
// `parts_` being declared before `live_`.
ObservedVideo::ObservedVideo(Parts parts) : parts_(std::move(parts)), live_(parts_.clock.now_us()) {}

void ObservedVideo::copy_stop() const {
  if (parts_.app_stop->load(std::memory_order_relaxed)) parts_.session_stop->store(true);
}

base::Result<void, TransportError> ObservedVideo::send(base::ByteSpan datagram) {
  copy_stop();
  // Before the datagram goes on, so streaming is told even if this send fails.
  if (!parts_.agreed->taken() && is_video_fragment(datagram)) {
    if (auto stream = parts_.agreed->take_at_first_frame()) parts_.events->streaming(parts_.key, parts_.session, *stream);
  }
  auto sent = parts_.inner->send(datagram);
  if (!sent.ok()) return sent;
  const std::uint64_t now_us = parts_.clock.now_us();
  std::optional<LiveNumbers> numbers;
  {
    std::lock_guard lock(live_mutex_);
    live_.sent(datagram, now_us);
    numbers = live_.report(now_us);
  }
  // Reported after the lock is released, so other sending threads do not wait on the event.
  if (numbers) parts_.events->live(parts_.key, parts_.session, *numbers);
  return sent;
}

base::Result<std::optional<std::size_t>, TransportError> ObservedVideo::recv(base::MutableByteSpan buffer,
                                                                           std::chrono::microseconds timeout) {
  copy_stop();
  return parts_.inner->recv(buffer, timeout);
}

void report_choice(SessionEvents& events, const server::Panel& panel, const server::ClientLink& link,
                   const server::SessionResult<server::SourceChoice>& chosen) {
  if (!chosen.ok()) {
    events.setup_failed(link.device.key, chosen.error().text());
    return;
  }
  // A refusal arrives as a successful result holding Refuse, so ok() alone does not mean that a
  // source was chosen.
  if (const auto* refused = std::get_if<server::SourceChoice::Refuse>(&chosen->v)) {
    events.setup_failed(link.device.key, fmt::format("its {}x{} screen was refused ({})", panel.display_width,
                                                     panel.display_height, msg::to_string(refused->reason)));
  }
}

server::SessionResult<void> observe_session(const ObserveParts& parts, std::shared_ptr<std::atomic<bool>> session_stop,
                                            server::GreetedClient client, server::ConcurrentHost& host) {
  const std::uint64_t number = next_session.fetch_add(1);
  auto said_goodbye = std::make_shared<std::atomic<bool>>(false);
  auto agreed = std::make_shared<Agreed>();
  auto control = std::make_shared<ObservedControl>(client.link.control, said_goodbye, agreed);
  // Key and orientation switch are copied now because `client` is moved into serve_client, and
  // both are needed afterwards.
  const PublicKey key = client.link.device.key;
  const host_core::orientation::OrientationSwitch orientation_switch = client.orientation_switch;

  const auto& hello = client.hello;
  // Posted before serving begins, so it comes ahead of this session's streaming, live and ended
  // reports. The handle gets the observed control channel, the same one the platform will use.
  parts.events->starting(client.link.peer, client.link.origin,
                         SessionHandle{
                             .device_name = client.link.device.name,
                             .display = {hello.refresh_millihertz, hello.physical_size, hello.display_width,
                                         hello.display_height},
                             .control = control,
                             .session_stop = session_stop,
                             .orientation_switch = orientation_switch,
                             .session = number,
                             .key = key,
                             .device_id = client.link.device.device_id,
                             .decoders = hello.decoders,
                         });

  // The original channel moves into the wrapper, which then takes its place in the link.
  client.link.video = std::make_unique<ObservedVideo>(ObservedVideo::Parts{
      .key = key,
      .inner = std::move(client.link.video),
      .session = number,
      .events = parts.events,
      .app_stop = parts.app_stop,
      .session_stop = session_stop,
      .agreed = agreed,
      .clock = parts.clock,
  });
  client.link.control = control;
  auto served = host.serve_client(std::move(client), *session_stop);

  std::optional<std::string> detail;
  // A failure's text wins over a turn; a session that ended with neither has no detail.
  if (!served.ok()) {
    detail = served.error().text();
  } else if (const auto applied = orientation_switch.applied()) {
    detail = fmt::format("turning to {}", orientation::orientation_word(applied->orientation));
  }
  parts.events->ended(key, number, said_goodbye->load(), std::move(detail));
  return served;
}

server::SessionResult<server::SourceChoice> ObservedShared::choose_source(const server::Panel& panel,
                                                                         const server::ClientLink& link,
                                                                         const StopFlag& stop) {
  auto chosen = host_.choose_source(panel, link, stop);
  report_choice(*parts_.events, panel, link, chosen);
  return chosen;
}

server::SessionResult<void> ObservedShared::serve_client(server::GreetedClient client, const StopFlag& stop) {
  // A session handed over while the host stops or gives way starts stopped.
  auto session_stop = std::make_shared<std::atomic<bool>>(parts_.app_stop->load() || stop.load());
  Watcher watcher(stop, parts_.app_stop, session_stop);
  // On failure nothing has been reported and no session number taken, so the events show no
  // session at all.
  if (auto started = watcher.start(); !started.ok()) {
    return base::Err{server::SessionError::message(std::move(started).error())};
  }
  auto served = observe_session(parts_, std::move(session_stop), std::move(client), host_);
  // Joins the watcher before returning, while the caller's `stop` is still valid.
  watcher.finish();
  return served;
}

}  // namespace host_app::observe
