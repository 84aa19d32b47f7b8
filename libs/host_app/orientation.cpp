/*
 * Decides which way round a device's session is shown, from three pieces of state: settings
 * remembered per device under the key's hex text, the current orientation of one device, and one
 * open question to the user. A session start reads them and either picks an orientation or opens
 * the question; answers, turns and rotations update them. Mirror mode switches the choosing off.
 * The changing methods that return a bool tell whether the remembered settings changed.
 * AppOrientation reaches the book through a lock.
 */
#include "host_app/orientation.hpp"

namespace host_app::orientation {

std::string_view orientation_word(Orientation orientation) {
  return orientation == Orientation::Portrait ? "portrait" : "landscape";
}

std::string_view setting_word(std::optional<Orientation> orientation) {
  return orientation ? orientation_word(*orientation) : "ask";
}

OrientationBook::OrientationBook(OrientationMap remembered) : remembered_(std::move(remembered)) {
  // Default entries say nothing, so they are dropped here as they are in store.
  std::erase_if(remembered_, [](const auto& entry) { return entry.second.is_default(); });
}

void OrientationBook::set_mirror(bool mirror) {
  mirror_ = mirror;
  if (mirror) prompt_.reset();
}

DeviceOrientation OrientationBook::settings(const PublicKey& key) const {
  auto it = remembered_.find(key.to_hex());
  return it == remembered_.end() ? DeviceOrientation{} : it->second;
}

std::optional<Orientation> OrientationBook::current_of(const PublicKey& key) const {
  if (current_ && current_->key == key) return current_->orientation;
  return std::nullopt;
}

// Reads without changing anything. With portrait remembered and landscape current, a following
// device gets landscape and a fixed one portrait.
EffectiveOrientation OrientationBook::effective(const PublicKey& key) const {
  if (mirror_) return {};
  const DeviceOrientation setting = settings(key);
  const std::optional<Orientation> current = current_of(key);
  if (setting.follow_rotation) {
    return {current.value_or(setting.orientation.value_or(Orientation::Landscape)), true};
  }
  return {setting.orientation ? setting.orientation : current, false};
}

std::optional<OrientationChoice> OrientationBook::for_session(const transport::secure::store::PairedPeer& device) {
  if (mirror_) return std::nullopt;
  const DeviceOrientation setting = settings(device.key);
  const std::optional<Orientation> current = current_of(device.key);
  if (setting.follow_rotation) {
    const Orientation start = current.value_or(setting.orientation.value_or(Orientation::Landscape));
    current_ = Current{device.key, start};
    return OrientationChoice{start, true};
  }
  // Without following, the remembered way wins over the current one; with it, the order is
  // reversed.
  if (const auto start = setting.orientation ? setting.orientation : current) {
    current_ = Current{device.key, *start};
    return OrientationChoice{*start, false};
  }
  // The window asks; the session starts meanwhile and restarts once answered.
  prompt_ = OrientationPrompt{device.key.to_hex(), device.name};
  // Landscape is not recorded as current, so a reconnect before the answer asks again.
  return OrientationChoice{Orientation::Landscape, false};
}

std::optional<OrientationChoice> OrientationBook::guest_rotated(const PublicKey& key, Orientation held) {
  if (mirror_ || !settings(key).follow_rotation) return std::nullopt;
  current_ = Current{key, held};
  return OrientationChoice{held, true};
}

// The current orientation changes in either case; the result is true only if remembering was asked
// for and changed the stored value.
bool OrientationBook::answer(const PublicKey& key, Orientation orientation, bool remember) {
  current_ = Current{key, orientation};
  close_prompt_about(key.to_hex());
  return remember && set_remembered(key, orientation);
}

bool OrientationBook::turn(const PublicKey& key, Orientation orientation) {
  const DeviceOrientation setting = settings(key);
  // A fixed device keeps the new way; otherwise the turn holds for this
  // connection only.
  return answer(key, orientation, !setting.follow_rotation && setting.orientation.has_value());
}

// An empty orientation clears the remembered one but leaves the current one and an open question
// alone.
bool OrientationBook::set_remembered(const PublicKey& key, std::optional<Orientation> orientation) {
  std::string id = key.to_hex();
  const DeviceOrientation before = settings(key);
  if (orientation) {
    if (current_ && current_->key == key) current_->orientation = *orientation;
    close_prompt_about(id);
  }
  // Carries follow_rotation over, since the stored entry is replaced as a whole.
  store(std::move(id), DeviceOrientation{before.follow_rotation, orientation});
  return before.orientation != orientation;
}

bool OrientationBook::set_follow_rotation(const PublicKey& key, bool on) {
  std::string id = key.to_hex();
  const DeviceOrientation before = settings(key);
  // A following device starts without an answer, so its question is no longer needed.
  if (on) close_prompt_about(id);
  store(std::move(id), DeviceOrientation{on, before.orientation});
  return before.follow_rotation != on;
}

bool OrientationBook::forget(const PublicKey& key) {
  const std::string id = key.to_hex();
  if (current_ && current_->key == key) current_.reset();
  close_prompt_about(id);
  return remembered_.erase(id) > 0;
}

// Without a key, the current orientation and the question go, whoever they belong to; with one,
// another device's stay.
void OrientationBook::connection_ended(const std::optional<PublicKey>& key) {
  if (!key) {
    current_.reset();
    prompt_.reset();
    return;
  }
  if (current_ && current_->key == *key) current_.reset();
  if (prompt_) {
    // A question that names no valid key belongs to nobody still connected.
    const auto asked = PublicKey::from_hex(prompt_->id);
    if (!asked || *asked == *key) prompt_.reset();
  }
}

void OrientationBook::close_prompt_about(const std::string& id) {
  if (prompt_ && prompt_->id == id) prompt_.reset();
}

void OrientationBook::store(std::string id, DeviceOrientation setting) {
  if (setting.is_default()) {
    remembered_.erase(id);
  } else {
    remembered_.insert_or_assign(std::move(id), setting);
  }
}

std::optional<PublicKey> ConnectionWatch::session_started(const PublicKey& key) {
  // The new key is stored first. Sessions of A, A, B return nothing, nothing, then A.
  std::optional<PublicKey> previous = std::exchange(last_key, key);
  if (previous && *previous != key) return previous;
  return std::nullopt;
}

// The returned object owns the lock, so the book stays locked for as long as it lives.
LockedBook lock(SharedBook& shared) { return LockedBook(std::unique_lock(shared.mutex_), shared.book_); }

std::optional<OrientationChoice> AppOrientation::for_session(const transport::secure::store::PairedPeer& device) {
  // The temporary lives to the end of the statement, so the lock covers the whole call.
  return lock(*book_)->for_session(device);
}

std::optional<OrientationChoice> AppOrientation::guest_rotated(const transport::secure::store::PairedPeer& device,
                                                              Orientation held) {
  return lock(*book_)->guest_rotated(device.key, held);
}

}  // namespace host_app::orientation
