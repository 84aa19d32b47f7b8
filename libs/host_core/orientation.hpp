#pragma once
// Which way a session's picture stands, and the meeting point of a change of
// orientation for one running session. A session does not turn its picture in
// place: a change taken by the session ends it after the device is told.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "protocol/orientation.hpp"
#include "transport/secure/keys.hpp"
#include "transport/secure/store.hpp"

namespace host_core::orientation {

using protocol::orientation::Orientation;
using protocol::orientation::OrientationChoice;

// Held by the server as a shared pointer and called from session threads;
// implementations guard their own state.
class OrientationPolicy {
 public:
  virtual ~OrientationPolicy() = default;
  // The choice the device's session starts with; none lets the server settle
  // it from the shape of the picture.
  virtual std::optional<OrientationChoice> for_session(
      const transport::secure::store::PairedPeer& device) = 0;
  virtual void session_started(const transport::secure::store::PairedPeer& /*device*/) {}
  // The device is now held as `held`: the choice to switch to, or none to stay.
  virtual std::optional<OrientationChoice> guest_rotated(
      const transport::secure::store::PairedPeer& device, Orientation held) = 0;
};

// Turns the device's reported rotation into a choice; the server makes it to
// ask its policy on behalf of this session's device.
using RotationHandler = std::function<std::optional<OrientationChoice>(Orientation)>;

// One session's switch, shared by the application (request, applied) and the
// session's control thread (device_held, take_request). Copies share one state.
// Each lock is held only for one read or write; the rotation handler is called
// with no lock held.
class OrientationSwitch {
 public:
  OrientationSwitch(OrientationChoice initial, RotationHandler on_rotation);

  // True when a change is now pending; false when `choice` is the starting
  // choice, which withdraws any pending request.
  bool request(Orientation orientation, bool follow_rotation);
  // The device reports how it is held; only a session that follows rotation
  // acts on it.
  void device_held(Orientation held);
  // The pending change, taken out and recorded as applied.
  std::optional<OrientationChoice> take_request();
  std::optional<OrientationChoice> applied() const;
  OrientationChoice initial() const { return state_->initial; }

 private:
  struct SwitchState {
    SwitchState(OrientationChoice initial_choice, RotationHandler handler)
        : on_rotation(std::move(handler)), initial(initial_choice) {}

    RotationHandler on_rotation;
    mutable std::mutex pending_mutex;
    std::optional<OrientationChoice> pending;  // guarded by pending_mutex
    mutable std::mutex applied_mutex;
    std::optional<OrientationChoice> applied;  // guarded by applied_mutex
    const OrientationChoice initial;
  };

  std::shared_ptr<SwitchState> state_;
};

// The server's own policy: the same choice for every device. When it follows
// rotation, each device starts in the orientation it was last held in.
class FixedOrientation final : public OrientationPolicy {
 public:
  explicit FixedOrientation(OrientationChoice choice = {Orientation::Landscape, false})
      : choice_(choice) {}

  std::optional<OrientationChoice> for_session(
      const transport::secure::store::PairedPeer& device) override;
  std::optional<OrientationChoice> guest_rotated(const transport::secure::store::PairedPeer& device,
                                                 Orientation held) override;

 private:
  std::mutex mutex_;
  std::unordered_map<transport::secure::keys::PublicKey, Orientation> last_held_;  // guarded by mutex_
  const OrientationChoice choice_;
};

}  // namespace host_core::orientation
