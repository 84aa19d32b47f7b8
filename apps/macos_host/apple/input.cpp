/*
 * Turns touch contacts and pen samples into CoreGraphics mouse and tablet events and posts them at
 * the HID tap. Before an event is built, MacInput asks the shared PointerShare with its sink id
 * and a begin, continue or end action; a refusal drops the event and still returns success, while
 * a failed event creation comes back as an error text. A touch call posts at most one event, but a
 * pen call walks the planner's steps and may post several. The sink's proximity flag carries over
 * from one pen call to the next, so samples must reach a sink in order.
 */
#include "macos_host/apple/input.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "macos_host/apple/ffi.hpp"
#include "macsim/application_services.hpp"
#include "macsim/core_graphics_events.hpp"

namespace macos_host::apple::input {
namespace {

using host_core::input::DesktopContact;
using host_core::input::DesktopPen;
using input_plan::PenPlanner;
using input_plan::PenPoint;
using input_plan::PenStep;
using protocol::input::PenPhase;
using protocol::input::TouchPhase;
using Event = ffi::Owned<CGEventRef>;

constexpr std::int64_t kPointerTypePen = 1;
constexpr std::int64_t kPointerTypeEraser = 3;
constexpr std::int64_t kButtonTip = 1;
constexpr std::int64_t kButtonBarrel = 2;

// The arbiter is keyed by uintptr_t, and ids are cast to it. With a narrower type the cast would
// cut off high bits and two sinks could count as one source.
static_assert(sizeof(std::uintptr_t) >= sizeof(std::uint64_t), "sink ids name arbiter sources");

// Atomic because sessions may make sinks on different threads. Ids start at 1.
std::atomic<std::uint64_t> g_next_sink{1};  // the next sink's id

void post(const Event& event) { CGEventPost(kCGHIDEventTap, event.get()); }

// Cancel maps to button up like Up does, so a touch the device gives up does not leave the left
// button pressed. The return after the switch covers a value outside the enum.
CGEventType touch_event(TouchPhase phase) {
  switch (phase) {
    case TouchPhase::Down:
      return kCGEventLeftMouseDown;
    case TouchPhase::Move:
      return kCGEventLeftMouseDragged;
    case TouchPhase::Up:
    case TouchPhase::Cancel:
      return kCGEventLeftMouseUp;
  }
  return kCGEventLeftMouseUp;
}

std::uint8_t touch_action(TouchPhase phase) {
  switch (phase) {
    case TouchPhase::Down:
      return kBegin;
    case TouchPhase::Move:
      return kContinue;
    case TouchPhase::Up:
    case TouchPhase::Cancel:
      return kEnd;
  }
  return kEnd;
}

CGEventType pen_event(PenPhase phase) {
  switch (phase) {
    case PenPhase::Hover:
    case PenPhase::Leave:  // never planned as a point
      return kCGEventMouseMoved;
    case PenPhase::Down:
      return kCGEventLeftMouseDown;
    case PenPhase::Move:
      return kCGEventLeftMouseDragged;
    case PenPhase::Up:
      return kCGEventLeftMouseUp;
  }
  return kCGEventMouseMoved;
}

// The hold spans the proximity, not the stroke: each Point, even the one for a pen-up, only
// continues it, and Leave alone ends it.
std::uint8_t step_action(PenStep::Kind kind) {
  switch (kind) {
    case PenStep::Kind::Enter:
      return kBegin;
    case PenStep::Kind::Point:
      return kContinue;
    case PenStep::Kind::Leave:
      return kEnd;
  }
  return kEnd;
}

base::Result<void, std::string> post_point(const PenPoint& p) {
  Event e = Event::adopt(CGEventCreateMouseEvent(nullptr, pen_event(p.phase),
                                                 CGPoint{static_cast<double>(p.x), static_cast<double>(p.y)},
                                                 kCGMouseButtonLeft));
  if (!e) return base::Err{std::string(kMouseEventFailed)};
  // Up is not touching, so its event clears the tip bit. A barrel press during a drag gives 2 + 1
  // = 3, and one while hovering gives 2.
  const bool touching = p.phase == PenPhase::Down || p.phase == PenPhase::Move;
  // The subtype marks the mouse event as carrying tablet data, and the pressure goes into both the
  // mouse field and the tablet field.
  CGEventSetIntegerValueField(e.get(), kCGMouseEventSubtype, kCGEventMouseSubtypeTabletPoint);
  CGEventSetDoubleValueField(e.get(), kCGMouseEventPressure, p.pressure);
  CGEventSetDoubleValueField(e.get(), kCGTabletEventPointPressure, p.pressure);
  CGEventSetDoubleValueField(e.get(), kCGTabletEventTiltX, p.tilt_x);
  CGEventSetDoubleValueField(e.get(), kCGTabletEventTiltY, p.tilt_y);
  CGEventSetDoubleValueField(e.get(), kCGTabletEventRotation, p.rotation);
  CGEventSetIntegerValueField(e.get(), kCGTabletEventPointButtons,
                              (p.barrel ? kButtonBarrel : 0) + (touching ? kButtonTip : 0));
  post(e);
  return {};
}

// Whole points, halves away from zero, held to the target's range; not a
// number is 0.
template <class T>
T whole(double v) {
  // Checked first: a NaN fails both range comparisons below, and casting it to an integer is
  // undefined.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The limits are compared as doubles before the cast, since casting an out-of-range double is
  // undefined. For an unsigned T a negative value becomes 0.
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

}  // namespace

PointerShare::PointerShare(transport::clock::MonotonicClock clock) : clock_(std::move(clock)), arbiter_(kPointerHold) {}

// Counts the clock's microseconds from a zero time point, so the result is good for measuring
// intervals and not as a time of day.
host_core::input::arbiter::PointerArbiter::Clock::time_point PointerShare::now() const {
  return host_core::input::arbiter::PointerArbiter::Clock::time_point{} + std::chrono::microseconds(clock_.now_us());
}

bool PointerShare::allows(std::uint64_t sink_id, std::uint8_t action) {
  const auto at = now();
  std::lock_guard guard(lock_);
  return arbiter_.allow(static_cast<std::uintptr_t>(sink_id), action, at);
}

void PointerShare::let_go(std::uint64_t sink_id) {
  std::lock_guard guard(lock_);
  arbiter_.let_go(static_cast<std::uintptr_t>(sink_id));
}

PointerShare& process_pointer() {
  static PointerShare* share = new PointerShare;  // never destroyed: sinks may outlive static destruction
  return *share;
}

bool pointer_allows(std::uint64_t sink_id, std::uint8_t action) { return process_pointer().allows(sink_id, action); }

base::Result<void, std::string> post_proximity(bool enter, bool inverted) {
  Event e = Event::adopt(CGEventCreate(nullptr));
  if (!e) return base::Err{std::string(kEventFailed)};
  CGEventSetType(e.get(), kCGEventTabletProximity);
  CGEventSetIntegerValueField(e.get(), kCGTabletProximityEventEnterProximity, enter ? 1 : 0);
  CGEventSetIntegerValueField(e.get(), kCGTabletProximityEventPointerType,
                              inverted ? kPointerTypeEraser : kPointerTypePen);
  post(e);
  return {};
}

MacInput::MacInput(PointerShare& pointer) : pointer_(pointer), sink_id_(g_next_sink.fetch_add(1)) {}

// Without this a sink destroyed in mid-stroke would keep the other sinks waiting until its hold
// ran out.
MacInput::~MacInput() { pointer_.let_go(sink_id_); }

base::Result<void, std::string> MacInput::touch(std::uint64_t, const std::vector<DesktopContact>& contacts) {
  const auto primary = std::find_if(contacts.begin(), contacts.end(), [](const DesktopContact& c) { return c.primary; });
  // A frame with no primary contact, or an empty one, succeeds without asking for the pointer, so
  // it neither takes nor extends a hold.
  if (primary == contacts.end()) return {};
  if (!pointer_.allows(sink_id_, touch_action(primary->phase))) return {};
  Event e = Event::adopt(CGEventCreateMouseEvent(
      nullptr, touch_event(primary->phase), CGPoint{static_cast<double>(primary->x), static_cast<double>(primary->y)},
      kCGMouseButtonLeft));
  if (!e) return base::Err{std::string(kMouseEventFailed)};
  post(e);
  return {};
}

base::Result<void, std::string> MacInput::pen(const DesktopPen& pen) {
  // The plan works from in_proximity_ and updates it before a step is posted. An enter that is
  // then refused or fails still counts as entered, and the next sample does not plan another.
  for (const PenStep& step : PenPlanner::plan(in_proximity_, pen)) {
    // Each step asks on its own, so a refused step is skipped and the ones after it still get
    // their turn.
    if (!pointer_.allows(sink_id_, step_action(step.kind))) continue;
    base::Result<void, std::string> posted;
    switch (step.kind) {
      case PenStep::Kind::Enter:
        posted = post_proximity(true, step.inverted);
        break;
      case PenStep::Kind::Leave:
        posted = post_proximity(false, false);
        break;
      case PenStep::Kind::Point:
        posted = post_point(step.point);
        break;
    }
    // The first failure ends the call, and the remaining steps of this sample are not posted.
    if (!posted) return posted;
  }
  return {};
}

std::optional<host_core::input::Rect> rect_from_bounds(CGRect b) {
  // Written as a negated comparison so that a NaN size also gives none. The test comes before
  // rounding: 0.6 would round to 1 but is refused.
  if (!(b.size.width >= 1) || !(b.size.height >= 1)) return std::nullopt;
  return host_core::input::Rect{whole<std::int32_t>(b.origin.x), whole<std::int32_t>(b.origin.y),
                                whole<std::uint32_t>(b.size.width), whole<std::uint32_t>(b.size.height)};
}

// The bounds are read on every call, so a display that was moved, resized or removed shows in the
// next result.
std::optional<host_core::input::Rect> DisplayTarget::rect() { return rect_from_bounds(CGDisplayBounds(display_id_)); }

host_core::input::SinkFactory sink_maker() {
  return []() -> base::Result<std::unique_ptr<host_core::input::InputSink>, std::string> {
    if (!AXIsProcessTrusted()) return base::Err{std::string(kAccessibilityMissing)};
    return std::unique_ptr<host_core::input::InputSink>(std::make_unique<MacInput>());
  };
}

// No sink is made here and the permission is not checked yet; both happen when the caller runs the
// factory.
host_core::input::SessionInput session_input(std::shared_ptr<host_core::input::InputPolicy> policy,
                                             std::uint32_t display_id, base::LogSink log) {
  return host_core::input::SessionInput{std::move(policy), sink_maker(), std::make_unique<DisplayTarget>(display_id),
                                        std::move(log)};
}

}  // namespace macos_host::apple::input
