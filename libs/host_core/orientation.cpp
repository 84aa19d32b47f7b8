/*
 * Hands a wish for a new orientation from the side that asks to the side that applies it, and
 * remembers how each device was last held. request and device_held write one pending slot, where
 * the latest wish replaces the one before. take_request empties the slot and records what it took
 * as applied.
 */
#include "host_core/orientation.hpp"

#include <utility>


namespace host_core::orientation {

OrientationSwitch::OrientationSwitch(OrientationChoice initial, RotationHandler on_rotation)
    : state_(std::make_shared<SwitchState>(initial, std::move(on_rotation))) {}

bool OrientationSwitch::request(Orientation orientation, bool follow_rotation) {
  const OrientationChoice choice{orientation, follow_rotation};
  std::lock_guard lock(state_->pending_mutex);
  // Asking for the initial choice cancels a waiting wish: after portrait, a return to an initial
  // landscape leaves nothing to take.
  if (choice == state_->initial) {
    state_->pending.reset();
    return false;
  }
  state_->pending = choice;
  return true;
}

void OrientationSwitch::device_held(Orientation held) {
  const OrientationChoice& initial = state_->initial;
  if (!initial.follow_rotation || held == initial.orientation) return;
  // The handler runs before the lock is taken, so it may itself call request without blocking on
  // pending_mutex.
  std::optional<OrientationChoice> wanted = state_->on_rotation(held);
  if (!wanted) return;
  std::lock_guard lock(state_->pending_mutex);
  if (*wanted != initial) {
    state_->pending = *wanted;
  } else {
    state_->pending.reset();
  }
}

std::optional<OrientationChoice> OrientationSwitch::take_request() {
  std::optional<OrientationChoice> taken;
  {
    std::lock_guard lock(state_->pending_mutex);
    taken = std::exchange(state_->pending, std::nullopt);
  }
  // The two mutexes are never held together, so they need no lock order. An empty take leaves
  // applied as it was.
  if (taken) {
    std::lock_guard lock(state_->applied_mutex);
    state_->applied = taken;
  }
  return taken;
}

std::optional<OrientationChoice> OrientationSwitch::applied() const {
  std::lock_guard lock(state_->applied_mutex);
  return state_->applied;
}

std::optional<OrientationChoice> FixedOrientation::for_session(
    const transport::secure::store::PairedPeer& device) {
  if (!choice_.follow_rotation) return choice_;
  std::lock_guard lock(mutex_);
  // A device not yet seen to rotate starts with the configured orientation.
  auto it = last_held_.find(device.key);
  return OrientationChoice{it != last_held_.end() ? it->second : choice_.orientation, true};
}

std::optional<OrientationChoice> FixedOrientation::guest_rotated(
    const transport::secure::store::PairedPeer& device, Orientation held) {
  if (!choice_.follow_rotation) return std::nullopt;
  std::lock_guard lock(mutex_);
  last_held_[device.key] = held;
  return OrientationChoice{held, true};
}

}  // namespace host_core::orientation
