#pragma once
// Every session the server serves passes through here: ObservedShared wraps
// the platform's session host, numbers each session, puts observing wrappers
// around its control and video channels, hands it to the platform with a stop
// flag of its own, and reports the session's life (starting, streaming at the
// first video fragment, live numbers at most once a second, ended, set-up
// failed) to SessionEvents. The control loop ends a session through its
// SessionHandle.
//
// Threads: serve_client runs on the thread that serves the session (a
// "session" thread, or the engine thread when one device is served at a
// time) and adds one unnamed watcher thread that lives exactly as long as the
// session. The observed channels are used by the session's own threads at
// once; the live counter has its own mutex, Agreed a mutex plus its `taken`
// flag, the flags are atomics. Events are called on those threads and must
// only hand the facts on.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "host_app/session.hpp"
#include "host_core/orientation.hpp"
#include "host_core/server.hpp"
#include "protocol/control.hpp"
#include "protocol/protocol.hpp"
#include "transport/clock.hpp"
#include "transport/control.hpp"
#include "transport/datagram.hpp"
#include "transport/secure/keys.hpp"

namespace host_app::observe {

using host_core::server::StopFlag;
using session::LiveNumbers;
using session::StreamInfo;
using transport::secure::keys::PublicKey;

// The number of the next observed session: process-wide, from 1, never
// reused while the process runs.
inline std::atomic<std::uint64_t> next_session{1};

// The display part of the device's Hello, as the device sent it.
struct HelloDisplay {
  std::uint32_t refresh_mhz = 0;
  std::optional<protocol::control::PhysicalSize> physical_size;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  bool operator==(const HelloDisplay&) const = default;
};

// The control loop's hold on a running session.
struct SessionHandle {
  std::string device_name;
  HelloDisplay display;
  std::shared_ptr<transport::control::ControlChannel> control;  // the observed channel
  std::shared_ptr<std::atomic<bool>> session_stop;
  host_core::orientation::OrientationSwitch orientation_switch;  // shared with the session
  std::uint64_t session = 0;
  PublicKey key;
  std::uint64_t device_id = 0;
  protocol::CodecSet decoders;

  // Sends Goodbye (Other) and sets the session's stop flag; the platform
  // ends the session at its next look at the flag. The send waits up to the
  // link's write time-out on a device that stopped reading, so the control
  // loop calls this from a thread of its own.
  void end_by_user() const;
};

// Where the observation reports; called on session threads.
class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  // A greeted client's session is about to be served.
  virtual void starting(host_core::server::Peer peer, host_core::server::Origin origin, SessionHandle handle) = 0;
  // The first video fragment of the session went out.
  virtual void streaming(const PublicKey& key, std::uint64_t session, StreamInfo stream) = 0;
  virtual void live(const PublicKey& key, std::uint64_t session, LiveNumbers numbers) = 0;
  virtual void ended(const PublicKey& key, std::uint64_t session, bool said_goodbye,
                     std::optional<std::string> detail) = 0;
  // The picture source could not be chosen; the session is never served.
  virtual void setup_failed(const PublicKey& key, std::string reason) = 0;
};

// The stream of the last HelloAccept sent, handed out once, at the first
// video fragment after it.
class Agreed {
 public:
  // Replaces any stream recorded before.
  void record(StreamInfo stream);
  // None once taken, and none (leaving it untaken) while nothing is recorded.
  std::optional<StreamInfo> take_at_first_frame();
  // Read without the lock: the hot path's first test.
  bool taken() const { return taken_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::optional<StreamInfo> stream_;  // guarded by mutex_
  std::atomic<bool> taken_{false};
};

// One reporting period of video sent, on the microseconds of the engine's
// clock.
class LiveCounter {
 public:
  explicit LiveCounter(std::uint64_t since_us) : since_us_(since_us) {}

  // Counts a video fragment's whole datagram, and a frame at its last
  // fragment with its host latency; any other datagram counts nothing.
  void sent(base::ByteSpan datagram, std::uint64_t now_us);
  // Once at least one whole second has passed since the period began: the
  // period's numbers, and a new period starts at `now_us`.
  std::optional<LiveNumbers> report(std::uint64_t now_us);

 private:
  std::uint64_t frames_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t latency_sum_us_ = 0;
  std::uint64_t since_us_ = 0;
};

// Whether the datagram decodes as a video fragment.
bool is_video_fragment(base::ByteSpan datagram);

// A session's control channel: everything passes unchanged; a HelloAccept
// sent records the agreed stream, a Goodbye received marks the device's
// goodbye.
class ObservedControl final : public transport::control::ControlChannel {
 public:
  ObservedControl(std::shared_ptr<transport::control::ControlChannel> inner,
                  std::shared_ptr<std::atomic<bool>> said_goodbye, std::shared_ptr<Agreed> agreed)
      : inner_(std::move(inner)), said_goodbye_(std::move(said_goodbye)), agreed_(std::move(agreed)) {}

  base::Result<void, transport::TransportError> send(const protocol::control::ControlMessage& message) override;
  base::Result<std::optional<protocol::control::ControlMessage>, transport::TransportError> recv(
      std::chrono::microseconds timeout) override;

 private:
  const std::shared_ptr<transport::control::ControlChannel> inner_;
  const std::shared_ptr<std::atomic<bool>> said_goodbye_;
  const std::shared_ptr<Agreed> agreed_;
};

// A session's video channel: everything passes unchanged. Each send and
// receive copies the application's stop flag into the session's; a send
// posts streaming before the first fragment after the HelloAccept goes on,
// and a successful one is counted for the live numbers.
class ObservedVideo final : public transport::datagram::DatagramChannel {
 public:
  struct Parts {
    PublicKey key;
    std::unique_ptr<transport::datagram::DatagramChannel> inner;
    std::uint64_t session = 0;
    std::shared_ptr<SessionEvents> events;
    std::shared_ptr<const std::atomic<bool>> app_stop;
    std::shared_ptr<std::atomic<bool>> session_stop;
    std::shared_ptr<Agreed> agreed;
    transport::clock::MonotonicClock clock;
  };
  // The live period starts now, on `parts.clock`.
  explicit ObservedVideo(Parts parts);

  base::Result<void, transport::TransportError> send(base::ByteSpan datagram) override;
  base::Result<std::optional<std::size_t>, transport::TransportError> recv(base::MutableByteSpan buffer,
                                                                          std::chrono::microseconds timeout) override;
  void confirm_peer() override { parts_.inner->confirm_peer(); }

 private:
  void copy_stop() const;

  Parts parts_;
  std::mutex live_mutex_;
  LiveCounter live_;  // guarded by live_mutex_
};

// Reports a failed source choice as the device's failed set-up: the
// platform's message, its error's text, or for a refusal "its {}x{} screen
// was refused ({})" with the oriented panel's size and the reason's name. A
// chosen source reports nothing.
void report_choice(SessionEvents& events, const host_core::server::Panel& panel,
                   const host_core::server::ClientLink& link,
                   const host_core::server::SessionResult<host_core::server::SourceChoice>& chosen);

struct ObserveParts {
  std::shared_ptr<SessionEvents> events;
  transport::clock::MonotonicClock clock;
  std::shared_ptr<const std::atomic<bool>> app_stop;
};

// One observed session on the calling thread: starting, serving through
// `host` with `session_stop`, then ended with the device's goodbye and the
// detail (the failure's text, or "turning to {}" after an orientation switch).
// Gives the platform's result unchanged.
host_core::server::SessionResult<void> observe_session(const ObserveParts& parts,
                                                       std::shared_ptr<std::atomic<bool>> session_stop,
                                                       host_core::server::GreetedClient client,
                                                       host_core::server::ConcurrentHost& host);

// The session host the server drives, around the platform's borrowed one.
class ObservedShared final : public host_core::server::ConcurrentHost {
 public:
  // `host` must outlive this; `app_stop` is the application's stop flag.
  ObservedShared(host_core::server::ConcurrentHost& host, std::shared_ptr<SessionEvents> events,
                 std::shared_ptr<const std::atomic<bool>> app_stop, transport::clock::MonotonicClock clock)
      : host_(host), parts_{std::move(events), std::move(clock), std::move(app_stop)} {}

  std::size_t max_sessions() override { return host_.max_sessions(); }
  // The platform's answer, unchanged, after report_choice.
  host_core::server::SessionResult<host_core::server::SourceChoice> choose_source(
      const host_core::server::Panel& panel, const host_core::server::ClientLink& link,
      const StopFlag& stop) override;
  // The session's flag starts as either stop flag; a watcher sets it within
  // 50 ms of either being set (a take-over sets the server's).
  host_core::server::SessionResult<void> serve_client(host_core::server::GreetedClient client,
                                                      const StopFlag& stop) override;
  void idle() override { host_.idle(); }

 private:
  host_core::server::ConcurrentHost& host_;
  const ObserveParts parts_;
};

}  // namespace host_app::observe
