#include "host_core/orientation.hpp"

#include <utility>

namespace host_core::orientation {

OrientationSwitch::OrientationSwitch(OrientationChoice initial, RotationHandler on_rotation)
    : state_(std::make_shared<SwitchState>(initial, std::move(on_rotation))) {}

bool OrientationSwitch::request(Orientation orientation, bool follow_rotation) {
  const OrientationChoice choice{orientation, follow_rotation};
  std::lock_guard lock(state_->pending_mutex);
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

}  // namespace host_core::orientation
