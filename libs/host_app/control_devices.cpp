// The control loop's connecting and disconnecting: connects by invite,
// usbmux dial or accessory switch; the invite threads; disconnects with what
// is remembered as cancelled; the cable questions and the device lists.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>

#include "base/quoted.hpp"
#include "host_app/control.hpp"
#include "host_app/text.hpp"
#include "transport/device_discovery.hpp"

namespace host_app::app {

namespace state = session::state;
using devices::Link;
using devices::UsbState;
using problem::Kind;
using problem::Problem;

namespace {

// A USB identity that starts with this goes to the usbmux dialer in connect(); any other USB
// identity goes to the accessory switch.
constexpr std::string_view kUsbmuxPrefix = "usbmux:";

// The body of an "invite" thread.
void run_invite(const MessageSender& messages, const transport::net::SocketAddr& device,
                const transport::device_discovery::Invite& invite, std::chrono::milliseconds wait,
                const std::atomic<bool>& cancel) {
  // The flag is read through a callback so that cancel_invite(), running on the loop's thread, can
  // end this wait early.
  const auto answer = transport::device_discovery::send_invite(device, invite, wait, [&] { return cancel.load(); });
  // A failed send and an empty answer both stay NoAnswer. The report goes out even for a cancelled
  // invite, and its number lets invite_answered() drop it.
  InviteOutcome outcome = InviteOutcome::NoAnswer;
  if (answer.ok() && answer->has_value()) outcome = (*answer)->busy ? InviteOutcome::Busy : InviteOutcome::Accepted;
  (void)messages.send(message::InviteAnswered{outcome, invite.invite_number});
}

}  // namespace

// The pointer leads into others_, so it must not be kept across keep_streaming_next_to_another()
// or an erase.
Other* Control::other_with(const PublicKey& key) {
  const auto index = other_index(key);
  return index ? &others_[*index] : nullptr;
}

// Gives an index rather than a pointer because end_other() and session_ended() need the position
// to erase the record.
std::optional<std::size_t> Control::other_index(const PublicKey& key) const {
  for (std::size_t i = 0; i < others_.size(); ++i) {
    if (others_[i].key == key) return i;
  }
  return std::nullopt;
}

// Emptying invite_cancel_ is what makes invite_answered() ignore the report still to come. The
// thread shares ownership of the flag, so the flag outlives this reset, and a second call does
// nothing.
void Control::cancel_invite() {
  if (auto cancel = std::exchange(invite_cancel_, nullptr)) cancel->store(true);
}

// Works in a fixed order: find the row, drop the old cancellation and invite, settle what becomes
// of the current session, then start over the network, usbmux or accessory mode. An unlisted key
// returns before anything is changed.
void Control::connect(const devices::DeviceKey& key) {
  const auto entry = devices_.find(key);
  if (!entry) {
    log(fmt::format("connect: {} is no longer listed", key.debug()));
    return;
  }
  // Picking a device lifts the memory of an earlier disconnect; otherwise is_cancelled() could
  // send away the very device being connected.
  cancelled_connect_.reset();
  cancel_invite();

  std::optional<PublicKey> paired;
  if (const PairedDevice* device = listed_device(last_snapshot_.paired, *entry)) {
    paired = PublicKey::from_hex(device->id);
  }
  if (paired) {
    // A record beside the current one whose handle is gone does not block the connect; its device
    // may be picked again.
    if (const Other* other = other_with(*paired); other && other->handle) {
      log(fmt::format("connect: {} is already streaming next to another device", entry->name));
      return;
    }
  }

  // Does nothing without a handle, so a session that is merely waiting or failed gets no
  // disconnect notification here. It notifies under device_key_ and must therefore run before that
  // is replaced.
  const auto end_current = [&] {
    auto handle = std::exchange(handle_, std::nullopt);
    if (!handle) return;
    end_by_user(*handle);
    auto [live, notifications] = session_.user_disconnect();
    (void)live;
    notify_about(device_key_, std::move(notifications));
  };
  // The added one counts the current session. With max_devices_ 2 and no others, 1 < 2 leaves room
  // to keep it; with max_devices_ 1, 1 < 1 is false and it ends.
  if (others_.size() + 1 < max_devices_ && handle_ && device_key_) {
    if (paired == device_key_) {
      end_current();
    } else {
      keep_streaming_next_to_another();
    }
  } else {
    end_current();
  }
  // Empty when the row matches no paired device; the key is then learned in session_starting().
  device_key_ = paired;

  if (key.network_id()) {
    if (!entry->address) return;
    if (!listening_.listening) {
      notify_about(device_key_, session_.fail(entry->name, Problem(Kind::NotListening)));
      return;
    }
    invite(*entry, *entry->address);
    return;
  }

  const std::string& identity = *key.usb_identity();
  if (identity.size() >= kUsbmuxPrefix.size() && identity.starts_with(kUsbmuxPrefix)) {
    // The dialer may not have been handed over yet, and request() may refuse; both end as
    // UsbUnavailable.
    if (usbmux_dialer_ && usbmux_dialer_->request(identity)) {
      log(fmt::format("connect: dialling {} on the cable (usbmux)", entry->name));
      session_.waiting_for(entry->name, Link::Usb, Problem(Kind::UsbAppClosed), now());
    } else {
      notify_about(device_key_, session_.fail(entry->name, Problem(Kind::UsbUnavailable)));
    }
    return;
  }
  if (entry->usb_state && entry->usb_state->kind == UsbState::Kind::CableLinkOpen) {
    log(fmt::format("connect: {} is already connected by cable; pick it on Wi-Fi or replug the cable", entry->name));
    return;
  }
  if (usb_switcher_ && usb_switcher_->request(identity)) {
    // A problem the row already carries is shown in place of the general prompt. The log detail
    // below reads it, so it has to be built before the problem is moved into waiting_for().
    Problem problem = entry->usb_problem().value_or(Problem(Kind::UsbPrompt, config_.usb_hint));
    const bool ready = entry->usb_state && entry->usb_state->kind == UsbState::Kind::Ready;
    const std::string detail = ready ? "ready" : fmt::format("tried again after: {}", problem.word());
    log(fmt::format("connect: switching {} to accessory mode ({})", entry->name, detail));
    session_.waiting_for(entry->name, Link::Usb, std::move(problem), now());
  } else {
    notify_about(device_key_, session_.fail(entry->name, Problem(Kind::UsbUnavailable)));
  }
}

// Needs an entry with a network key and a listening engine, both checked by connect(). The session
// enters its inviting state here, and the answer comes back later as a message to
// invite_answered().
void Control::invite(const devices::DeviceEntry& entry, const transport::net::IpAddr& address) {
  const std::uint64_t discovery_id = *entry.key.network_id();
  // Each invite takes its own number: if the counter stands at 700, this one is 700 and the next
  // 701. That number is how a late answer is told from the live one.
  transport::device_discovery::Invite invite{config_.discovery.host_name, discovery_id,
                                             config_.discovery.host_id,  invite_counter_++,
                                             listening_.control_port,   listening_.stream_port};
  // Every invite gets a fresh flag, shared by the loop and its thread. A replaced invite's thread
  // goes on reading its own flag after invite_cancel_ moves to the next.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  invite_cancel_ = cancel;
  session_.inviting(entry.name);
  // Must be filled before the invite is moved into the thread, since the number is copied from it
  // here.
  invite_target_ = InviteTarget{entry.name, discovery_id, address, invite.invite_number};
  const transport::net::SocketAddr device{address, config_.invite_port};
  log(fmt::format("connect: inviting {} at {}", entry.name, device.to_string()));

  bool started = false;
  if (auto messages = messages_.upgrade()) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(config_.invite_wait);
    started = invites_
                  .spawn("invite", [messages = std::move(*messages), device, invite = std::move(invite), wait,
                                    cancel] { run_invite(messages, device, invite, wait, *cancel); })
                  .ok();
  }
  // Without a thread no answer would ever arrive, so the loop reports NoAnswer itself instead of
  // leaving the session inviting.
  if (!started) {
    notify_about(device_key_, session_.invite_answered(entry.name, static_cast<std::uint8_t>(InviteOutcome::NoAnswer),
                                                       Problem(Kind::Firewall, config_.firewall_hint), now()));
  }
}

// The target is kept after an answer, because session_starting() still takes the device's name
// from it when the accepted device connects.
void Control::invite_answered(const message::InviteAnswered& answer) {
  // Names do not tell invites apart (the same device picked twice, two
  // devices of one name): only the live invite's own answer counts.
  if (!invite_cancel_ || !invite_target_ || invite_target_->invite != answer.invite) return;
  notify_about(device_key_,
               session_.invite_answered(invite_target_->name, static_cast<std::uint8_t>(answer.outcome),
                                        Problem(Kind::Firewall, config_.firewall_hint), now()));
}

// Reads the state and the invite target first, since user_disconnect() and the reset below wipe
// what has to be remembered.
void Control::disconnect() {
  const auto target_address = [&]() -> std::optional<transport::net::IpAddr> {
    if (!invite_target_) return std::nullopt;
    return invite_target_->address;
  };
  // Filled only for a connect that is under way or a device expected back. Disconnecting a
  // streaming session records no cancellation, so that device may connect again at once.
  std::optional<std::pair<Link, std::optional<transport::net::IpAddr>>> remembered;
  const auto& s = session_.state();
  if (std::holds_alternative<state::Inviting>(s)) {
    remembered.emplace(Link::Wifi, target_address());
  } else if (const auto* waiting = std::get_if<state::Waiting>(&s)) {
    remembered.emplace(waiting->link, target_address());
  } else if (std::holds_alternative<state::Reconnecting>(s) && arrival_) {
    // session_starting() cleared the invite target when the device arrived, so the address comes
    // from arrival_ instead.
    remembered.emplace(arrival_->link, arrival_->address);
  }
  if (remembered) {
    cancelled_connect_ = CancelledConnect{now() + kCancelledFor, device_key_, remembered->first, remembered->second};
  }

  auto [live, notifications] = session_.user_disconnect();
  // The handle stays in place until session_ended() receives the end report and clears it.
  if (live && handle_) end_by_user(*handle_);
  cancel_invite();
  invite_target_.reset();
  notify_about(device_key_, std::move(notifications));
}

// Sessions beside the current one are looked up first. A valid key that has no session here does
// nothing and logs nothing.
void Control::disconnect_device(const std::string& digits) {
  const auto key = PublicKey::from_hex(digits);
  if (!key) {
    log(fmt::format("disconnect: {} is not a device key", base::quoted(digits)));
    return;
  }
  if (const auto index = other_index(*key)) {
    end_other(*index);
  } else if (device_key_ == key) {
    disconnect();
  }
}

void Control::end_other(std::size_t index) {
  Other& other = others_[index];
  // Copied because the erase below may destroy the record before the notification goes out under
  // its key.
  const PublicKey key = other.key;
  auto [live, notifications] = other.session.user_disconnect();
  if (other.handle) end_by_user(*other.handle);
  // A live record stays listed until its end report arrives, and session_ended() then removes it.
  if (!live) others_.erase(others_.begin() + static_cast<std::ptrdiff_t>(index));
  notify_about(key, std::move(notifications));
}

// Moves the current session, with its number, handle and key, into others_ and leaves an empty
// place behind. Without a key or a live state it changes nothing.
void Control::keep_streaming_next_to_another() {
  if (!device_key_ || !is_live(session_.state())) return;
  session::Session old = std::exchange(session_, fresh_session());
  log(fmt::format("session: {} keeps streaming while another device connects", device_key_->fingerprint()));
  others_.push_back(Other{session_number_, std::move(old), std::exchange(handle_, std::nullopt), *device_key_});
  // The number now belongs to the moved record; left here, that session's reports could also match
  // the current one.
  session_number_.reset();
  streaming_record_.reset();
  device_key_.reset();
}

bool Control::is_cancelled(const PublicKey& key, const host_core::server::Peer& peer, Link link) {
  if (!cancelled_connect_) return false;
  // The deadline itself already counts as expired, so a device arriving exactly then is accepted.
  if (now() >= cancelled_connect_->deadline) {
    cancelled_connect_.reset();
    return false;
  }
  const CancelledConnect& cancelled = *cancelled_connect_;
  if (cancelled.key) return *cancelled.key == key;
  if (link != cancelled.link) return false;
  if (link != Link::Wifi) return true;
  const transport::net::SocketAddr* address = peer.address();
  // With an address missing on one side there is no match; with both missing there is.
  if (!address || !cancelled.peer) return !address && !cancelled.peer;
  // The port is left out, as a device's next connection usually comes from another one.
  return address->ip == *cancelled.peer;
}

void Control::cable_target(message::CableTarget& question) {
  // Read before the lookup so that the answer tells how the cable is set up now. The reply is sent
  // even when no device was found.
  read_cable_bindings();
  auto target = devices_.cable_target(question.key);
  if (!target) {
    log(fmt::format("usb: cable setup asked for {}, which is not a USB device listed here", question.key.debug()));
  } else {
    log(fmt::format("usb: cable setup asked for {} (instance {}, {})", target->name, target->instance_id,
                    target->set_up_for_cable ? "set up now" : "not set up"));
  }
  (void)question.reply.send(std::move(target));
}

void Control::refresh() {
  (void)wake_search_.send(std::monostate{});
  read_cable_bindings();
  // Only a failed engine is told to retry; one that is starting or ready is left alone.
  if (std::holds_alternative<engine::Failed>(engine_)) retry_now_->store(true);
}

void Control::read_cable_bindings() {
  if (!config_.cable_bindings) return;
  auto bindings = (*config_.cable_bindings)();
  // The text is made before the bindings are moved away, though it is logged only if they changed.
  const std::string shown = bindings.empty() ? std::string("none") : fmt::format("{}", fmt::join(bindings, ", "));
  if (devices_.cable_bindings_changed(std::move(bindings))) {
    log(fmt::format("usb: devices set up for the cable on this computer: {}", shown));
  }
}

// Keeps the hint of a USB wait in step with its row: a driver being installed replaces the prompt,
// and the prompt returns once that status is gone.
void Control::update_usb_hint() {
  const auto* waiting = std::get_if<state::Waiting>(&session_.state());
  if (!waiting || waiting->link != Link::Usb) return;
  for (const auto& entry : devices_.entries()) {
    if (entry.name != waiting->name || !entry.usb_state) continue;
    const auto kind = entry.usb_state->kind;
    if (kind != UsbState::Kind::DriverInstalling && kind != UsbState::Kind::CableSetupFailed &&
        kind != UsbState::Kind::Failed) {
      continue;
    }
    if (auto problem = entry.usb_problem()) {
      session_.set_wait_hint(std::move(*problem));
      return;
    }
  }
  // Reached when no matching row reports a problem. Only the driver hint is taken back, so a wait
  // for a closed app on the cable keeps its own.
  if (waiting->problem.kind() == Kind::UsbDriverInstalling) {
    session_.set_wait_hint(Problem(Kind::UsbPrompt, config_.usb_hint));
  }
}

}  // namespace host_app::app
