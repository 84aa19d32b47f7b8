#pragma once
// Touch and pen input from a device, posted on the Mac as mouse and tablet
// events at the HID event tap (so macOS treats them as hardware input,
// which needs the Accessibility permission), and the streamed display's
// place on the desktop in global points.
//
// Sessions run at the same time on their own input threads; a MacInput and
// a DisplayTarget belong to one of them. What they share is the system
// pointer: the process's PointerShare decides, under its lock, which sink
// may move it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/result.hpp"
#include "host_core/input.hpp"
#include "host_core/input/arbiter.hpp"
#include "macos_host/input_plan.hpp"
#include "macsim/core_graphics.hpp"
#include "transport/clock.hpp"

namespace macos_host::apple::input {

inline constexpr std::chrono::milliseconds kPointerHold{1500};

inline constexpr const char* kAccessibilityMissing =
    "the Accessibility permission is missing: System Settings > Privacy & Security > Accessibility, allow the app "
    "the host runs in (the terminal, or KIVORA), then restart that app";
inline constexpr const char* kMouseEventFailed = "CoreGraphics could not create a mouse event";
inline constexpr const char* kEventFailed = "CoreGraphics could not create an event";

// What a sink asks for before it moves the pointer.
enum PointerAction : std::uint8_t { kBegin = 0, kContinue = 1, kEnd = 2 };

// The system pointer shared by the sinks of all sessions: a sink that acted
// keeps it for 1.5 s after its last action unless it ends first. Any thread.
class PointerShare {
 public:
  explicit PointerShare(transport::clock::MonotonicClock clock = transport::clock::MonotonicClock());
  PointerShare(const PointerShare&) = delete;
  PointerShare& operator=(const PointerShare&) = delete;

  bool allows(std::uint64_t sink_id, std::uint8_t action);
  // A sink that goes away lets go of a hold it still has.
  void let_go(std::uint64_t sink_id);

 private:
  host_core::input::arbiter::PointerArbiter::Clock::time_point now() const;

  transport::clock::MonotonicClock clock_;
  std::mutex lock_;
  host_core::input::arbiter::PointerArbiter arbiter_;  // guarded by lock_
};

// The process's one share, on the steady clock.
PointerShare& process_pointer();
bool pointer_allows(std::uint64_t sink_id, std::uint8_t action);

// A tablet proximity event: entering or leaving, as the pen (pointer type 1)
// or its eraser end (3).
base::Result<void, std::string> post_proximity(bool enter, bool inverted);

// The platform's sink: the primary finger as the left mouse button, the pen
// as tablet points inside proximity events.
class MacInput final : public host_core::input::InputSink {
 public:
  explicit MacInput(PointerShare& pointer = process_pointer());
  ~MacInput() override;
  MacInput(const MacInput&) = delete;
  MacInput& operator=(const MacInput&) = delete;

  std::uint64_t sink_id() const { return sink_id_; }
  bool in_proximity() const { return in_proximity_; }

  std::uint8_t max_touch_contacts() const override { return 1; }
  base::Result<void, std::string> touch(std::uint64_t time_us,
                                        const std::vector<host_core::input::DesktopContact>& contacts) override;
  base::Result<void, std::string> pen(const host_core::input::DesktopPen& pen) override;

 private:
  PointerShare& pointer_;
  std::uint64_t sink_id_;
  bool in_proximity_ = false;
};

// The display's bounds as a desktop rectangle: each value rounded to the
// nearest whole point (halves away from zero) and held to its range (x and
// y signed, not a number as 0); none when the width or height is below 1.
std::optional<host_core::input::Rect> rect_from_bounds(CGRect bounds);

class DisplayTarget final : public host_core::input::InputTarget {
 public:
  explicit DisplayTarget(std::uint32_t display_id) : display_id_(display_id) {}
  std::optional<host_core::input::Rect> rect() override;

 private:
  std::uint32_t display_id_;
};

// Makes a new MacInput whenever the core asks, if the process is trusted
// for Accessibility now (asked on every call).
host_core::input::SinkFactory sink_maker();

// What one session gives its input runner for the display input lands on.
host_core::input::SessionInput session_input(std::shared_ptr<host_core::input::InputPolicy> policy,
                                             std::uint32_t display_id, base::LogSink log);

}  // namespace macos_host::apple::input
