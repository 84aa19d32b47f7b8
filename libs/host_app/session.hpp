#pragma once
// The window's record of one connection attempt and the session after it:
// whom the host invites or waits for, a pairing code being up, a session
// starting, streaming or coming back, and why an attempt failed; and the
// notifications each step gives the user.
//
// A Session is owned by the control loop and used on its thread only. It
// holds no channels and no threads. Every time rule runs on the instants the
// caller passes; where an operation takes none it reads the clocks it was
// made with, so tests drive both clocks by hand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host_app/devices.hpp"
#include "host_app/problem.hpp"
#include "protocol/protocol.hpp"

namespace host_app::session {

using devices::Link;
using problem::Problem;
using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The stream the host agreed with the device in its HelloAccept.
struct StreamInfo {
  std::uint32_t frame_rate_mhz = 0;  // 60 fps is 60000
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  protocol::Codec codec = protocol::Codec::H264;

  bool operator==(const StreamInfo&) const = default;
};

// One reporting period of a streaming session.
struct LiveNumbers {
  double frames_per_second = 0;
  double megabits_per_second = 0;
  std::optional<double> host_latency_ms;  // none when no frame completed

  bool operator==(const LiveNumbers&) const = default;
};

struct SessionTimeouts {
  std::chrono::seconds waiting{15};         // for a device that accepted or was picked on a cable
  std::chrono::seconds reconnecting{20};    // for a dropped session to come back
  std::chrono::seconds pairing{300};        // a pairing code up for a device
  std::chrono::seconds starting{15};        // a start without its first frame
  std::chrono::seconds driver_install{75};  // a USB driver installation while waiting

  bool operator==(const SessionTimeouts&) const = default;
};

namespace state {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Inviting {
  std::string name;
  bool operator==(const Inviting&) const = default;
};
struct Waiting {
  std::string name;
  std::optional<std::string> setup_failure;
  Instant since;
  Problem problem;
  Link link = Link::Wifi;
  bool operator==(const Waiting&) const = default;
};
struct Pairing {
  std::string name;
  std::string code;  // as shown
  Instant since;
  bool operator==(const Pairing&) const = default;
};
struct Starting {
  std::string name;
  Link link = Link::Wifi;
  bool operator==(const Starting&) const = default;
};
struct Streaming {
  std::string name;
  std::optional<LiveNumbers> live;
  StreamInfo stream;
  Link link = Link::Wifi;
  bool operator==(const Streaming&) const = default;
};
struct Reconnecting {
  std::string name;
  Instant since;
  Problem problem;
  bool announce = false;  // the session had streamed: its end is told
  Link link = Link::Wifi;
  bool operator==(const Reconnecting&) const = default;
};
struct Failed {
  std::string name;
  Problem problem;
  bool operator==(const Failed&) const = default;
};
}  // namespace state

using SessionState = std::variant<state::Idle, state::Inviting, state::Waiting, state::Pairing, state::Starting,
                                  state::Streaming, state::Reconnecting, state::Failed>;

// "idle", "inviting", "waiting", ... as the session view shows them.
std::string_view state_word(const SessionState& state);
// The device a state is about; none for Idle.
const std::string* state_name(const SessionState& state);

namespace notification {
struct Connected {
  std::string name;
  Link link = Link::Wifi;
  bool operator==(const Connected&) const = default;
};
struct Switched {
  std::string name;
  Link link = Link::Wifi;
  bool operator==(const Switched&) const = default;
};
struct Disconnected {
  std::string name;
  bool operator==(const Disconnected&) const = default;
};
struct ConnectFailed {
  std::string name;
  Problem problem;
  bool operator==(const ConnectFailed&) const = default;
};
struct PairingCode {
  std::string code;
  std::optional<std::string> for_device;
  bool operator==(const PairingCode&) const = default;
};
struct Paired {
  std::string name;
  bool operator==(const Paired&) const = default;
};
struct KeyChanged {
  std::string name;
  bool operator==(const KeyChanged&) const = default;
};
struct WrongCode {
  std::string name;
  std::uint8_t attempts_left = 0;
  bool operator==(const WrongCode&) const = default;
};
}  // namespace notification

// In the order of the view's kind words.
using Notification = std::variant<notification::Connected, notification::Switched, notification::Disconnected,
                                  notification::ConnectFailed, notification::PairingCode, notification::Paired,
                                  notification::KeyChanged, notification::WrongCode>;
using Notifications = std::vector<Notification>;

// The two clocks a record reads where an operation is given no instant.
struct Clocks {
  std::function<Instant()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<WallTime()> wall = [] { return std::chrono::system_clock::now(); };
};

// Milliseconds since 1970, rounded down: 0 before 1970, the largest value
// when it would not fit.
template <class Duration>
std::uint64_t unix_ms(std::chrono::time_point<std::chrono::system_clock, Duration> at) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto since = at.time_since_epoch();
  if (since < Duration::zero()) return 0;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto whole = static_cast<std::uint64_t>(seconds.count());
  constexpr std::uint64_t kMax = UINT64_MAX;
  if (whole > kMax / 1000) return kMax;
  const auto rest = static_cast<std::uint64_t>(duration_cast<milliseconds>(since - seconds).count());
  return whole * 1000 > kMax - rest ? kMax : whole * 1000 + rest;
}

class Session {
 public:
  // An idle record, entered now.
  explicit Session(SessionTimeouts timeouts, Clocks clocks = {});

  // The host invites `name` over the network.
  void inviting(std::string name);
  // The invited device's answer: 0 accepted (wait with `problem`), 1 busy,
  // anything else no answer. Ignored unless `name` is being invited.
  Notifications invite_answered(const std::string& name, std::uint8_t answer, Problem problem, Instant now);
  // Wait for `name` to connect, showing `problem` meanwhile.
  void waiting_for(std::string name, Link link, Problem problem, Instant now);
  // A newer reason for the wait; ignored unless waiting.
  void set_wait_hint(Problem problem);
  // A pairing code is up for `name`.
  Notifications pairing_started(std::string name, std::string code, Instant now);
  Notifications wrong_code(std::string name, std::uint8_t attempts_left);
  // A device connected and its session is starting.
  void starting_at(std::string name, Link link, Instant now);
  // The first frame went out; only while starting.
  Notifications streaming(StreamInfo stream);
  // The platform could not set the session up; kept while waiting or
  // reconnecting.
  void setup_failed(std::string reason);
  Notifications fail(std::string name, Problem problem);
  // The user ends it: true when a live session must be ended by the caller
  // (its end is then final once reported).
  std::pair<bool, Notifications> user_disconnect();
  // The live session ended; a detail means it was lost and may come back.
  Notifications ended(std::optional<std::string> detail, Instant now);
  // A Reconnecting record ends now, as its time-out would end it: Idle and
  // Disconnected when it was announced, else Failed with its problem.
  // Nothing in any other state.
  Notifications stop_reconnecting(Instant now);
  // Runs the time-outs.
  Notifications tick(Instant now);
  // Enters `state`. Unless forced, the same variant for the same device keeps
  // its start times.
  void set_state(SessionState state, Instant now, bool forced);

  // The live numbers of a streaming session; ignored in any other state.
  void set_live(LiveNumbers live);
  // Idle (not forced), ending everything the live session left behind: the
  // user's end, where it came back from, the start time-out.
  void go_idle(Instant now);
  void go_idle() { go_idle(clocks_.monotonic()); }

  // Whether the start time-out fired since the last call; clears the flag.
  bool take_start_timed_out() { return std::exchange(start_timed_out_, false); }

  std::optional<std::uint64_t> since_unix_ms() const { return since_unix_ms_; }
  const std::optional<std::pair<std::string, Link>>& reconnect_from() const { return reconnect_from_; }
  const SessionState& state() const { return state_; }
  Instant entered_at() const { return entered_at_; }
  const SessionTimeouts& timeouts() const { return timeouts_; }
  std::optional<Instant> driver_since() const { return driver_since_; }
  std::optional<std::pair<Instant, std::uint64_t>> start_attempt() const { return start_attempt_; }
  bool ending_by_user() const { return ending_by_user_; }
  bool start_timed_out() const { return start_timed_out_; }

 private:
  Notifications fail_at(std::string name, Problem problem, Instant now);

  Clocks clocks_;
  std::optional<std::uint64_t> since_unix_ms_;
  std::optional<std::pair<std::string, Link>> reconnect_from_;
  SessionState state_;
  Instant entered_at_;
  SessionTimeouts timeouts_;
  std::optional<Instant> driver_since_;
  std::optional<std::pair<Instant, std::uint64_t>> start_attempt_;
  bool ending_by_user_ = false;
  bool start_timed_out_ = false;
};

}  // namespace host_app::session
