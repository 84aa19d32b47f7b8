/*
 * Runs the control loop: it takes one message at a time, lets the matching handler change the
 * loop's state, then runs the timers and publishes. Session records, device lists and settings are
 * touched on this thread alone, so the handlers need no lock for them. Work that could block, such
 * as a Goodbye to a silent device, goes to other threads, which are joined when the loop leaves.
 * Whatever goes out to the window passes through emit, which keeps a throwing handler from ending
 * the loop.
 */
#include "host_app/control.hpp"

#include <fmt/format.h>

#include <exception>
#include <type_traits>
#include <utility>

#include "host_app/detail/overload.hpp"
#include "host_app/text.hpp"
#include "host_core/names.hpp"

namespace host_app::app {

namespace state = session::state;
using std::chrono::duration_cast;
using std::chrono::seconds;

namespace {

// Runs the action when the scope is left, however it is left.
template <class F>
class OnExit {
 public:
  explicit OnExit(F action) : action_(std::move(action)) {}
  // Runs during stack unwinding too. A destructor is noexcept by default, so an action that throws
  // would terminate the process. Copying is deleted because a copy would run the action a second
  // time.
  ~OnExit() { action_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F action_;
};

}  // namespace

bool Control::is_live(const session::SessionState& s) {
  return std::holds_alternative<state::Starting>(s) || std::holds_alternative<state::Streaming>(s);
}

// Members are initialised in the order the class declares them, not the order written here:
// config_ and clocks_ must stay declared ahead of session_, because fresh_session reads both.
// guarded_sink_ captures this, which is one reason a Control cannot be copied.
Control::Control(ControlParts parts)
    : config_(std::move(parts.config)),
      clocks_(std::move(parts.clocks)),
      sink_(std::move(parts.sink)),
      guarded_sink_([this](Update update) { emit(std::move(update)); }),
      session_(fresh_session()),
      messages_(parts.messages),
      wake_search_(std::move(parts.wake_search)),
      profiles_(std::move(parts.profiles)),
      orientation_(std::move(parts.orientation)),
      streams_(std::move(parts.streams)),
      input_policy_(std::move(parts.input_policy)),
      settings_(std::move(parts.settings)),
      invite_counter_(parts.first_invite),
      engine_(engine::Starting{}),
      retry_now_(std::move(parts.retry_now)) {
  // Read from config_, because parts.config has already been moved from.
  last_snapshot_.host_name = config_.discovery.host_name;
}

Control::~Control() {
  // A loop that never ran (tests drive it by hand) still owns its invites.
  cancel_invite();
  // Joined after the cancel, so that the newest invite has been told to give up before this waits
  // for its thread.
  invites_.join_all();
}

session::Session Control::fresh_session() const { return session::Session(config_.session_timeouts(), clocks_); }

// The update that made the sink throw is lost; only its error text is kept for the log line.
void Control::emit(Update update) {
  std::string failure;
  try {
    sink_(std::move(update));
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an unknown error";
  }
  // Calls sink_ directly instead of log, which would come back into emit and could recurse for as
  // long as the sink keeps throwing.
  try {
    sink_(Update(LogLine{fmt::format("app: the window's handler failed: {}", failure)}));
  } catch (...) {
    // The sink cannot take even its log line; nothing is left to tell.
  }
}

void Control::log(std::string line) { emit(Update(LogLine{std::move(line)})); }

// ---- the loop ----

void Control::run(MessageReceiver messages, std::shared_ptr<std::atomic<bool>> stop,
                  std::vector<std::thread> threads) {
  // Set up before the first publish, so that the sessions are ended and the threads joined on
  // either return below and also when an exception unwinds the loop.
  OnExit leaving([&] { leave(*stop, threads); });
  publish();
  for (;;) {
    // Gives a message, Closed, or neither when kTurn passes. The last case still reaches tick, so
    // a quiet loop checks its time-outs about every 250 ms.
    auto next = messages.recv(kTurn);
    if (std::holds_alternative<base::Closed>(next)) return;
    if (auto* message = std::get_if<Message>(&next)) {
      // Returns without a last tick, so no snapshot is published after Stop.
      if (std::holds_alternative<message::Stop>(*message)) return;
      handle_message(std::move(*message));
    }
    tick();
  }
}

void Control::leave(std::atomic<bool>& stop, std::vector<std::thread>& threads) {
  // The handle is taken out of the member first, so nothing later in the shutdown can end the same
  // session again.
  if (auto handle = std::exchange(handle_, std::nullopt)) end_by_user(*handle);
  for (const auto& other : others_) {
    if (other.handle) end_by_user(*other.handle);
  }
  cancel_invite();
  // Set before the search is woken, so that the woken thread finds the flag already up; the other
  // way round it could go back to waiting and hold up the joins below.
  stop.store(true);
  (void)wake_search_.send(std::monostate{});
  for (auto& thread : threads) {
    // join on a thread that is not joinable throws, hence the check.
    if (thread.joinable()) thread.join();
  }
  invites_.join_all();
  // Waits for the Goodbyes started at the top of this function, so that each has gone out or
  // failed before the loop's thread ends.
  finish_goodbyes();
}

// Takes the message by value, so the handlers can move lists, states and text out of it. The
// orientation and profile changes are passed as lambdas that return whether the book changed,
// which leaves the key lookup and the follow-up work in change_orientation and change_profile.
void Control::handle_message(Message message) {
  std::visit(
      detail::Overload{
          [&](message::Connect& m) { connect(m.key); },
          [&](message::CableTarget& m) { cable_target(m); },
          [&](message::Disconnect&) { disconnect(); },
          [&](message::DisconnectDevice& m) { disconnect_device(m.key); },
          [&](message::AllowInput& m) { allow_input(m.allowed); },
          [&](message::Refresh&) { refresh(); },
          [&](message::PairNewDevice&) { pair_new_device(); },
          [&](message::CancelPairing&) { config_.security->close_pairing(); },
          [&](message::Forget& m) { forget(m.key); },
          [&](message::ChooseOrientation& m) {
            change_orientation(m.key, [&](orientation::OrientationBook& book, const PublicKey& key) {
              return book.answer(key, m.orientation, m.remember);
            });
          },
          [&](message::SetDeviceOrientation& m) {
            change_orientation(m.key, [&](orientation::OrientationBook& book, const PublicKey& key) {
              return book.set_remembered(key, m.setting);
            });
          },
          [&](message::TurnDevice& m) {
            change_orientation(m.key, [&](orientation::OrientationBook& book, const PublicKey& key) {
              return book.turn(key, m.orientation);
            });
          },
          [&](message::SetFollowRotation& m) {
            change_orientation(m.key, [&](orientation::OrientationBook& book, const PublicKey& key) {
              return book.set_follow_rotation(key, m.on);
            });
          },
          [&](message::SetNickname& m) {
            change_profile(m.key, "nickname",
                           [&](const PublicKey& key) { return profiles_.set_nickname(key, m.nickname); });
          },
          [&](message::SetFavorite& m) {
            change_profile(m.key, "favourite",
                           [&](const PublicKey& key) { return profiles_.set_favorite(key, m.favorite); });
          },
          [&](message::SetDeviceVideo& m) {
            change_profile(m.key, "video", [&](const PublicKey& key) { return profiles_.set_video(key, m.video); });
          },
          [&](message::SetDeviceFrameRate& m) {
            change_profile(m.key, "frame rate",
                           [&](const PublicKey& key) { return profiles_.set_frame_rate(key, m.frame_rate); });
          },
          [&](message::EncodersOffered& m) { encoders_ = std::move(m.codecs); },
          [&](message::PairingEvent& m) { pairing_event(m.event); },
          [&](message::Stop&) {},
          [&](message::Listening& m) { listening_ = ListeningPorts{m.listening, m.control_port, m.stream_port}; },
          [&](message::EngineState& m) { engine_state(std::move(m.state)); },
          [&](message::MaxDevices& m) { max_devices_ = m.count == 0 ? 1 : m.count; },
          [&](message::NetworkChanged& m) { network_changed(std::move(m.network)); },
          [&](message::NetworkDeviceSeen& m) { devices_.network_seen(m.devices, now()); },
          [&](message::UsbDevices& m) {
            devices_.usb_changed(std::move(m.listings));
            read_cable_bindings();
            update_usb_hint();
          },
          [&](message::UsbDialer& m) { usb_switcher_ = std::move(m.requester); },
          [&](message::UsbmuxDevices& m) {
            devices_.usbmux_changed(std::move(m.listings));
            update_usb_hint();
          },
          [&](message::UsbmuxDialer& m) { usbmux_dialer_ = std::move(m.requester); },
          [&](message::InviteAnswered& m) { invite_answered(m); },
          [&](message::SessionStarting& m) { session_starting(m); },
          [&](message::SessionStreaming& m) { session_streaming(m); },
          [&](message::SessionLive& m) { session_live(m); },
          [&](message::SessionSetupFailed& m) { session_setup_failed(m); },
          [&](message::SessionEnded& m) { session_ended(m); },
          [&](message::Log& m) { log(std::move(m.line)); },
      },
      message);
}

// ---- timers and publishing ----

session::Notifications Control::run_timers(session::Session& record, std::optional<observe::SessionHandle>& handle,
                                           session::Instant at) {
  auto notifications = record.tick(at);
  // Emptying the caller's handle is what lets tick drop the record of another device once that
  // record is no longer live.
  if (record.take_start_timed_out()) end_abandoned_start(std::exchange(handle, std::nullopt));
  return notifications;
}

void Control::tick() {
  // One instant serves the device list and every session, so all time-outs in a turn are judged
  // against the same moment.
  const session::Instant at = now();
  devices_.expire(at);
  auto notifications = run_timers(session_, handle_, at);
  notify_about(device_key_, std::move(notifications));
  for (std::size_t i = 0; i < others_.size();) {
    Other& other = others_[i];
    auto other_notifications = run_timers(other.session, other.handle, at);
    // Copied because the erase below leaves the reference to other dangling, and the notifications
    // still need the key.
    const PublicKey key = other.key;
    // A record goes only when it has no handle and is neither starting nor streaming; one that
    // still has a handle waits for its session's events.
    if (!other.handle && !is_live(other.session.state())) {
      // The index stays put, since the next record slides into this place: with three records and
      // the second erased, i remains 1 and the former third is looked at next.
      others_.erase(others_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
    notify_about(key, std::move(other_notifications));
  }
  publish();
}

// Passes the guarded sink, not the raw one, so a handler that throws on a snapshot is logged like
// any other.
void Control::publish() {
  app::publish(PublishParts{
      .pairing = pairing_,
      .session = session_,
      .connection_watch = connection_watch_,
      .last_snapshot = last_snapshot_,
      .orientation = *orientation_,
      .profiles = profiles_,
      .security = *config_.security,
      .devices = devices_,
      .device_key = device_key_,
      .others = others_,
      .engine = engine_,
      .encoders = encoders_,
      .network = network_,
      .input_allowed = settings_.allow_input,
      .max_devices = max_devices_,
      .sink = guarded_sink_,
  });
}

void Control::notify_about(const std::optional<PublicKey>& key, session::Notifications notifications) {
  if (notifications.empty()) return;
  std::optional<std::string> nickname;
  if (key) nickname = profiles_.profile(*key).nickname;
  const auto rename = [&](std::string& name) {
    // An empty result keeps the name the device gave, so a notification never loses its name here.
    auto shown = host_core::names::display_name(nickname, name);
    if (!shown.empty()) name = std::move(shown);
  };
  for (auto& notification : notifications) {
    std::visit(
        [&](auto& n) {
          // Decided at compile time for each notification type: one with a name is renamed, one
          // with an optional for_device is renamed when that is set, and the rest pass unchanged.
          if constexpr (requires { n.name; }) {
            rename(n.name);
          } else if constexpr (requires { n.for_device; }) {
            if (n.for_device) rename(*n.for_device);
          }
        },
        notification);
    // Logged before the move below, which leaves the notification's contents unspecified.
    log(text::notification_log_line(notification));
    emit(Update(std::in_place_type<session::Notification>, std::move(notification)));
  }
}

void Control::end_abandoned_start(std::optional<observe::SessionHandle> handle) {
  if (!handle) return;
  log(fmt::format("session: {} connected but did not start streaming within {} s; ending that connection",
                  handle->device_name, duration_cast<seconds>(config_.start_timeout).count()));
  end_by_user(*handle);
}

void Control::end_by_user(const observe::SessionHandle& handle) {
  // A device that stopped reading holds a send for the link's write
  // time-out; the loop goes on meanwhile.
  auto started = goodbyes_.spawn("goodbye", [handle] { handle.end_by_user(); });
  // With no thread to send from, the Goodbye is skipped and the flag alone stops the session;
  // sending it here could block the loop.
  if (!started.ok()) handle.session_stop->store(true);
}

// ---- the engine's messages ----

void Control::engine_state(EngineState state) {
  // failed points into state, so the reason is logged before the state is moved into engine_.
  if (const auto* failed = std::get_if<engine::Failed>(&state)) {
    log(fmt::format("host: {}", text::engine_reason(failed->problem)));
  }
  engine_ = std::move(state);
}

void Control::network_changed(std::optional<network::ConnectedNetwork> network) {
  if (!network) {
    log("network: no network connected");
  } else {
    // Logs the category word only; the network's name stays out of the log.
    log(fmt::format("network: the network in use is {}", network::category_word(network->category)));
  }
  // Stored in both cases, so losing the network clears the previous one.
  network_ = std::move(network);
}

}  // namespace host_app::app
