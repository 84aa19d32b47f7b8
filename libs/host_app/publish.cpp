/*
 * Rebuilds the snapshot from the control loop's state and decides whether to hand it on. The order
 * matters: the pairing code and session are settled first, then the connection watch, and only
 * then is the snapshot filled, so it already shows those changes. Paired devices are gathered
 * before the orientation lock is taken and completed under it.
 */
#include "host_app/publish.hpp"

#include <utility>

#include "host_app/streams.hpp"

namespace host_app::app {

namespace state = session::state;

namespace {

// Any other state counts as connected, Reconnecting included, so the orientation book is not told
// of an end while a session is trying to come back.
bool is_over(const session::SessionState& s) {
  return std::holds_alternative<state::Idle>(s) || std::holds_alternative<state::Failed>(s);
}

// The keyring's devices, newest first, with their profiles; the orientation
// settings are filled in under the book's lock.
std::vector<PairedDevice> paired_devices(const PublishParts& parts,
                                         const std::vector<transport::secure::store::PairedPeer>& peers) {
  std::optional<std::span<const protocol::Codec>> encoders;
  // No value means the encoders are not reported yet, which differs from an empty list.
  if (parts.encoders) encoders = std::span<const protocol::Codec>(*parts.encoders);
  std::vector<PairedDevice> paired;
  paired.reserve(peers.size());
  for (const auto& peer : peers) {
    PairedDevice device;
    device.profile = parts.profiles.profile(peer.key);
    device.id = peer.key.to_hex();
    device.fingerprint = peer.key.fingerprint();
    device.name = peer.name;
    if (device.profile.decoders) device.supported_video = streams::supported_video(*device.profile.decoders, encoders);
    device.paired_at_unix = peer.last_used;
    paired.push_back(std::move(device));
  }
  return paired;
}

}  // namespace

void publish(const PublishParts& parts) {
  // A code that expired or was closed is no longer shown.
  if (parts.pairing) {
    const bool current = parts.security.current_code().has_value();  // the copy is wiped here
    if (!current) {
      parts.pairing.reset();
      // Only a record still in Pairing goes idle; a session that has moved on to Starting must
      // survive the closing of its code.
      if (std::holds_alternative<state::Pairing>(parts.session.state())) parts.session.go_idle();
    }
  }

  const session::SessionState& current = parts.session.state();
  if (!is_over(current)) {
    parts.connection_watch.active = true;
  } else if (parts.connection_watch.active) {
    // Cleared so that later passes over the same finished session do not tell the book again.
    parts.connection_watch.active = false;
    lock(parts.orientation)->connection_ended(parts.connection_watch.last_key);
  }

  Snapshot next;
  const auto peers = parts.security.keyring()->peers();
  next.paired = paired_devices(parts, peers);
  {
    auto book = lock(parts.orientation);
    // Row i belongs to `peers[i]` only until `put_in_order` runs, so this has to come before it.
    for (std::size_t i = 0; i < peers.size(); ++i) {
      const auto setting = book->settings(peers[i].key);
      next.paired[i].follow_rotation = setting.follow_rotation;
      next.paired[i].orientation = setting.orientation;
    }
    next.orientation_prompt = book->prompt();
    if (parts.device_key && std::holds_alternative<state::Streaming>(current)) {
      next.orientation = book->effective(*parts.device_key).orientation;
    }
  }

  next.devices = parts.devices.entries();

  // Carried over from the last snapshot; without this line the name would be lost on the first
  // pass.
  next.host_name = parts.last_snapshot.host_name;
  next.engine = parts.engine;
  next.session = current;
  next.since_unix_ms = parts.session.since_unix_ms();
  next.input_allowed = parts.input_allowed;
  next.pairing = parts.pairing;
  next.network = parts.network;
  if (parts.device_key && !std::holds_alternative<state::Idle>(current)) next.session_device = parts.device_key->to_hex();
  next.others.reserve(parts.others.size());
  for (const auto& other : parts.others) {
    next.others.push_back(OtherSession{other.session.since_unix_ms(), other.key.to_hex(), other.session.state()});
  }
  next.max_devices = parts.max_devices;

  // Must precede the comparison, because the last snapshot was stored in order.
  next.put_in_order();

  // While the engine starts, every pass reaches the window.
  if (next == parts.last_snapshot && !std::holds_alternative<engine::Starting>(parts.engine)) return;
  // Copied before `next` is moved into the update.
  parts.last_snapshot = next;
  parts.sink(Update(std::in_place_type<Snapshot>, std::move(next)));
}

}  // namespace host_app::app
