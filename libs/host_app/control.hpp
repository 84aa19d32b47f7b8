#pragma once
// The control loop: the single owner of everything the application service
// knows about devices, paired devices, pairing, sessions, orientation,
// profiles and settings. It is driven by one channel of Message values,
// handles one message at a time, runs its timers and publishes the state
// snapshot to the service's sink.
//
// Threads: a Control lives on "host-app" and is used there only; run() is
// that thread's body. Tests call handle_message, tick and publish directly,
// with the monotonic and wall clocks in their hands. What the loop shares
// with other threads carries its own lock or is atomic: the orientation book
// (locked only around its operations, never while logging or switching a
// session), the stream policy, the host security, the input mode, the
// service's stop flag, retry_now and each invite's cancel flag. Goodbyes go
// from threads of their own, so a device that stopped reading never holds
// the loop. Every sink call is guarded: a handler that throws is logged and
// the loop goes on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/thread_scope.hpp"
#include "host_app/config.hpp"
#include "host_app/devices.hpp"
#include "host_app/message.hpp"
#include "host_app/network.hpp"
#include "host_app/observe.hpp"
#include "host_app/orientation.hpp"
#include "host_app/profiles.hpp"
#include "host_app/publish.hpp"
#include "host_app/session.hpp"
#include "host_app/settings.hpp"
#include "host_app/snapshot.hpp"
#include "host_app/streams.hpp"
#include "host_core/input.hpp"
#include "host_core/server.hpp"
#include "transport/net.hpp"
#include "transport/secure/keys.hpp"

namespace host_app::app {

using transport::secure::keys::PublicKey;

// Wakes the device search.
using WakeSender = base::Sender<std::monostate>;

// How long a connect the user cancelled keeps its device away.
inline constexpr std::chrono::seconds kCancelledFor{60};
// The longest wait of the loop for its next message.
inline constexpr std::chrono::milliseconds kTurn{250};

// What the control state is built from, on "host-app" just before run.
struct ControlParts {
  HostAppConfig config;
  files::Settings settings;
  std::shared_ptr<host_core::input::InputPolicy> input_policy;
  std::shared_ptr<orientation::SharedBook> orientation;
  profiles::ProfileBook profiles;
  std::shared_ptr<streams::AppStreams> streams;
  // Kept weak, so the loop still sees every other sender go; cloned into
  // each invite thread.
  MessageSender messages;
  WakeSender wake_search;
  std::shared_ptr<std::atomic<bool>> retry_now;
  Sink sink;
  std::uint32_t first_invite = 0;
  session::Clocks clocks;
};

// How the current session's device arrived.
struct Arrival {
  devices::Link link = devices::Link::Wifi;
  std::optional<transport::net::IpAddr> address;  // none for a named stream
};

// The device being invited over the network.
struct InviteTarget {
  std::string name;
  std::uint64_t discovery_id = 0;
  std::optional<transport::net::IpAddr> address;
  std::uint32_t invite = 0;  // its number
};

// A connect the user cancelled.
struct CancelledConnect {
  session::Instant deadline;
  std::optional<PublicKey> key;
  devices::Link link = devices::Link::Wifi;
  std::optional<transport::net::IpAddr> peer;
};

// What a session's first frame writes into its device's profile.
struct StreamingRecord {
  PublicKey key;
  profiles::SessionFacts facts;
};

struct ListeningPorts {
  bool listening = false;
  std::uint16_t control_port = 0;
  std::uint16_t stream_port = 0;
};

class Control {
 public:
  // An idle session, no handle, no others, no pairing code, the engine
  // starting, one device at a time, no encoders and no network.
  explicit Control(ControlParts parts);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The loop: publishes once, then waits at most kTurn for each message,
  // handling it and running tick. Leaves at Stop (whatever is queued behind
  // it is dropped with the receiver) or when every sender is gone. On every
  // way out it ends the sessions, cancels the newest invite, sets `stop`,
  // wakes the search and joins `threads` in order, then the invite threads.
  void run(MessageReceiver messages, std::shared_ptr<std::atomic<bool>> stop, std::vector<std::thread> threads);

  // One message; publishing is left to the tick that follows. Stop is
  // run's to act on and is ignored here.
  void handle_message(Message message);
  // The timers, with now read once, then publish.
  void tick();
  void publish();
  // Hands the notifications to the sink, each after its log line, naming
  // the device by its nickname when `key` has one.
  void notify_about(const std::optional<PublicKey>& key, session::Notifications notifications);
  // Ends a session that connected but never streamed; its record is left to
  // its events.
  void end_abandoned_start(std::optional<observe::SessionHandle> handle);
  // Ends a session by the user without waiting on its device: the Goodbye
  // goes from a short-lived "goodbye" thread, which then sets the session's
  // stop flag (the flag alone when no thread can start).
  void end_by_user(const observe::SessionHandle& handle);
  // Until every Goodbye sent so far went out or failed: for tests and
  // benchmarks, and at leaving.
  void finish_goodbyes() { goodbyes_.join_all(); }
  // Whether a new session belongs to a connect the user cancelled within
  // kCancelledFor; an expired record is dropped.
  bool is_cancelled(const PublicKey& key, const host_core::server::Peer& peer, devices::Link link);

  // The state, read-only, for the publishing kit, tests and benchmarks.
  const session::Session& session() const { return session_; }
  const std::optional<observe::SessionHandle>& handle() const { return handle_; }
  std::optional<std::uint64_t> session_number() const { return session_number_; }
  const std::optional<PublicKey>& device_key() const { return device_key_; }
  const std::optional<Arrival>& arrival() const { return arrival_; }
  const std::vector<Other>& others() const { return others_; }
  const std::optional<PairingView>& pairing() const { return pairing_; }
  const std::optional<InviteTarget>& invite_target() const { return invite_target_; }
  const std::optional<CancelledConnect>& cancelled_connect() const { return cancelled_connect_; }
  const std::optional<StreamingRecord>& streaming_record() const { return streaming_record_; }
  const Snapshot& last_snapshot() const { return last_snapshot_; }
  const devices::DeviceList& devices() const { return devices_; }
  const profiles::ProfileBook& profiles() const { return profiles_; }
  const files::Settings& settings() const { return settings_; }
  const EngineState& engine() const { return engine_; }
  const ListeningPorts& listening() const { return listening_; }
  std::uint64_t max_devices() const { return max_devices_; }
  const std::optional<std::vector<protocol::Codec>>& encoders() const { return encoders_; }
  const std::optional<network::ConnectedNetwork>& network() const { return network_; }
  std::uint32_t invite_counter() const { return invite_counter_; }

 private:
  // Starting or streaming.
  static bool is_live(const session::SessionState& s);
  session::Instant now() const { return clocks_.monotonic(); }
  void log(std::string line);
  // The sink, guarded: what it throws is logged (when that still can be)
  // and swallowed.
  void emit(Update update);
  void leave(std::atomic<bool>& stop, std::vector<std::thread>& threads);
  session::Session fresh_session() const;
  // Runs one record's time-outs; an abandoned start ends `handle`.
  session::Notifications run_timers(session::Session& record, std::optional<observe::SessionHandle>& handle,
                                    session::Instant at);
  Other* other_with(const PublicKey& key);
  std::optional<std::size_t> other_index(const PublicKey& key) const;

  // Connecting and disconnecting.
  void connect(const devices::DeviceKey& key);
  void invite(const devices::DeviceEntry& entry, const transport::net::IpAddr& address);
  void invite_answered(const message::InviteAnswered& answer);
  void disconnect();
  void disconnect_device(const std::string& digits);
  void end_other(std::size_t index);
  void keep_streaming_next_to_another();
  void cable_target(message::CableTarget& question);
  void refresh();
  void read_cable_bindings();
  void update_usb_hint();
  void cancel_invite();

  // Pairing and paired devices.
  std::optional<PublicKey> paired_key(std::string_view digits, std::string_view word);
  void pair_new_device();
  void pairing_event(host_core::pairing::PairingEvent& event);
  void forget(std::string_view digits);
  void allow_input(bool allowed);
  // Each change gives whether the book changed.
  void change_orientation(std::string_view digits,
                          const std::function<bool(orientation::OrientationBook&, const PublicKey&)>& change);
  void change_profile(std::string_view digits, std::string_view word,
                      const std::function<bool(const PublicKey&)>& change);
  void session_authenticated(const observe::SessionHandle& handle, host_core::server::Origin origin,
                             devices::Link link, const devices::DeviceEntry* entry);
  void record_streaming();
  void save_settings();

  // Session events.
  void session_starting(message::SessionStarting& starting);
  void session_streaming(const message::SessionStreaming& streaming);
  void session_live(const message::SessionLive& live);
  void session_setup_failed(const message::SessionSetupFailed& failed);
  void session_ended(message::SessionEnded& ended);

  // The engine's messages.
  void engine_state(EngineState state);
  void network_changed(std::optional<network::ConnectedNetwork> network);

  const HostAppConfig config_;
  const session::Clocks clocks_;
  Sink sink_;
  Sink guarded_sink_;  // emit(), for publishing

  Snapshot last_snapshot_;
  session::Session session_;
  std::optional<observe::SessionHandle> handle_;
  std::optional<std::uint64_t> session_number_;
  std::optional<PublicKey> device_key_;
  std::optional<Arrival> arrival_;
  std::vector<Other> others_;
  base::WeakSender<Message> messages_;
  WakeSender wake_search_;
  std::optional<usb_host::usb::SwitchRequester> usb_switcher_;
  std::optional<usbmux::watcher::ConnectRequester> usbmux_dialer_;
  devices::DeviceList devices_;
  profiles::ProfileBook profiles_;
  std::shared_ptr<orientation::SharedBook> orientation_;
  orientation::ConnectionWatch connection_watch_;
  std::shared_ptr<streams::AppStreams> streams_;
  std::shared_ptr<host_core::input::InputPolicy> input_policy_;
  files::Settings settings_;
  std::optional<PairingView> pairing_;
  std::optional<InviteTarget> invite_target_;
  std::shared_ptr<std::atomic<bool>> invite_cancel_;  // null: none
  base::ThreadScope invites_;  // the "invite" threads
  base::ThreadScope goodbyes_;
  std::uint32_t invite_counter_ = 0;
  std::optional<CancelledConnect> cancelled_connect_;
  std::optional<StreamingRecord> streaming_record_;
  EngineState engine_;
  std::shared_ptr<std::atomic<bool>> retry_now_;
  ListeningPorts listening_;
  std::uint64_t max_devices_ = 1;
  std::optional<std::vector<protocol::Codec>> encoders_;
  std::optional<network::ConnectedNetwork> network_;
};

}  // namespace host_app::app
