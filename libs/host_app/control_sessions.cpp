// The control loop's session events: which record a report belongs to (the
// current session, one streaming beside it, or none), how a new session
// takes the current one's place, and how a cancelled connect is sent away.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "host_app/control.hpp"
#include "host_app/text.hpp"

namespace host_app::app {

namespace state = session::state;
using devices::Link;
using host_core::server::Origin;
using orientation::orientation_word;

// Names the new connection, then decides its place: a device streaming beside the current one
// keeps its own record, a cancelled one is sent away, and any other becomes the current session.
void Control::session_starting(message::SessionStarting& starting) {
  observe::SessionHandle& handle = starting.handle;
  const host_core::server::Peer& peer = starting.peer;
  const transport::net::SocketAddr* address = peer.address();

  std::optional<devices::DeviceEntry> entry;
  std::optional<std::string_view> preferred;
  std::string fallback;
  Link link = Link::Wifi;
  // A peer without an address is a named cable stream. Its name leads to the USB row, which gives
  // the model and serial for the profile.
  if (!address) {
    fallback = peer.text();  // the cable stream's name
    entry = devices_.usb_device_labelled(fallback);
    preferred = handle.device_name;
    link = Link::Usb;
  } else if (starting.origin == Origin::Stream) {
    fallback = "a device over adb";
    link = Link::Adb;
  } else {
    entry = devices_.network_device(handle.device_id, address->ip);
    // The invited name is used only if both address and discovery id match, so another device at
    // that address does not inherit it.
    if (invite_target_ && invite_target_->address == address->ip &&
        invite_target_->discovery_id == handle.device_id) {
      preferred = invite_target_->name;
    }
    fallback = text::address_text(address->ip);
  }
  const std::string name =
      text::connection_name(preferred, entry ? &*entry : nullptr, handle.device_name, fallback);
  const std::string_view over = host_core::server::origin_word(starting.origin);

  // The record beside the current one is refilled in place with the new number and handle. The
  // cancel check and arrival_ concern the current place and are skipped.
  if (Other* other = other_with(handle.key)) {
    log(fmt::format("session: {} (streaming next to another device) connected over {} ({})", name, over,
                    peer.text()));
    other->session.starting_at(name, link, now());
    other->session_number = handle.session;
    other->handle = std::move(handle);
    return;
  }
  // If the old session was live it moves to others_ and device_key_ is now empty; otherwise the
  // key stays for the comparison below.
  if (device_key_ && *device_key_ != handle.key) keep_streaming_next_to_another();
  // Checked before arrival_, the profiles and the session are touched, so a device sent away
  // leaves no trace in them.
  if (is_cancelled(handle.key, peer, link)) {
    log(fmt::format("session: {} ({}) sent away: its connect was cancelled", name, peer.text()));
    end_by_user(handle);
    return;
  }

  // A record waiting for its device to come back is that device's alone:
  // another device's session ends it first, as its own end would.
  if (device_key_ != handle.key) notify_about(device_key_, session_.stop_reconnecting(now()));

  // Kept for disconnect(), which needs the link and address if the device drops and is expected
  // back.
  arrival_ = Arrival{link, address ? std::optional(address->ip) : std::nullopt};
  log(fmt::format("session: {} connected over {} ({})", name, over, peer.text()));
  session_authenticated(handle, starting.origin, link, entry ? &*entry : nullptr);

  std::optional<orientation::Orientation> restarted;
  {
    auto book = lock(*orientation_);
    if (const auto previous = connection_watch_.session_started(handle.key)) book->connection_ended(previous);
    const auto effective = book->effective(handle.key);
    // The orientation may have been answered while the session was being set up, before handle_
    // existed for change_orientation() to reach. It is requested here instead.
    if (effective.orientation &&
        handle.orientation_switch.request(*effective.orientation, effective.follow_rotation)) {
      restarted = effective.orientation;
    }
  }
  // Logged once the book is unlocked.
  if (restarted) {
    log(fmt::format("orientation: {} restarts in {}, as answered while it was being set up", name,
                    orientation_word(*restarted)));
  }

  session_number_ = handle.session;
  // Copied before the handle is moved, as the key is still needed at the end.
  const PublicKey key = handle.key;
  handle_ = std::move(handle);
  invite_target_.reset();
  session_.starting_at(name, link, now());
  device_key_ = key;
}

// Matches by key and then by session number. A stale number for a device beside the current one is
// dropped silently; for the current one it is logged.
void Control::session_streaming(const message::SessionStreaming& streaming) {
  if (Other* other = other_with(streaming.key)) {
    if (other->session_number == streaming.session) {
      notify_about(streaming.key, other->session.streaming(streaming.stream));
    }
    return;
  }
  if (session_number_ == streaming.session) {
    // Only the current session records its facts in the profile, on its first streaming report.
    record_streaming();
    notify_about(device_key_, session_.streaming(streaming.stream));
    return;
  }
  log(fmt::format("session: an earlier session of {} streams; the window follows its newer one",
                  streaming.key.fingerprint()));
}

// Numbers whose session matches neither record are dropped without a log line.
void Control::session_live(const message::SessionLive& live) {
  if (Other* other = other_with(live.key); other && other->session_number == live.session) {
    other->session.set_live(live.numbers);
  } else if (session_number_ == live.session) {
    session_.set_live(live.numbers);
  }
}

void Control::session_setup_failed(const message::SessionSetupFailed& failed) {
  if (Other* other = other_with(failed.key)) {
    log(fmt::format("session: another connection of {} could not start ({}); its session goes on",
                    failed.key.fingerprint(), failed.reason));
    // While this record holds a handle, the failed attempt was an extra connection and must not
    // disturb it.
    if (!other->handle || other->handle->key != failed.key) other->session.setup_failed(failed.reason);
    return;
  }
  // A running session of the same device outlives a failed second attempt, so this is only logged.
  if (handle_ && handle_->key == failed.key) {
    log(fmt::format("session: could not start again: {} ({})", failed.reason, failed.key.fingerprint()));
    return;
  }
  streaming_record_.reset();
  log(fmt::format("session: could not start: {}", failed.reason));
  session_.setup_failed(failed.reason);
  // With the session back at idle, the book is told that no connection remains.
  if (std::holds_alternative<state::Idle>(session_.state())) lock(*orientation_)->connection_ended(std::nullopt);
}

void Control::session_ended(message::SessionEnded& ended) {
  std::optional<std::string> reason;
  // An empty reason stands for a proper goodbye. Anything else carries the detail, or a general
  // text if none came.
  if (!ended.said_goodbye) reason = ended.detail ? std::move(*ended.detail) : std::string("the connection was lost");

  if (const auto index = other_index(ended.key)) {
    Other& other = others_[*index];
    // The record already holds a newer session of this device, so the old end must not clear its
    // handle.
    if (other.session_number != ended.session) return;
    other.handle.reset();
    auto notifications = other.session.ended(std::move(reason), now());
    // Erased only after its notifications were taken. A record still live after ended() stays in
    // the list.
    if (!is_live(other.session.state())) others_.erase(others_.begin() + static_cast<std::ptrdiff_t>(*index));
    notify_about(ended.key, std::move(notifications));
    return;
  }
  if (session_number_ != ended.session) {
    log(fmt::format("session: an earlier session of {} ended; the window follows its newer one",
                    ended.key.fingerprint()));
    return;
  }
  // device_key_ is kept, so that session_starting() can tell the same device coming back from
  // another one.
  handle_.reset();
  streaming_record_.reset();
  notify_about(device_key_, session_.ended(std::move(reason), now()));
}

}  // namespace host_app::app
