// CoreGraphics events and the HID system they reach: the cursor, the left
// button and the drag marks.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "macsim/core_graphics_events.hpp"
#include "macsim/detail/classes.hpp"
#include "macsim/detail/clock.hpp"
#include "macsim/detail/hid.hpp"
#include "macsim/detail/world.hpp"
#include "macsim/control.hpp"

namespace macsim::detail {
namespace {

struct Field {
  CGEventField number = 0;
  bool is_double = false;
  std::int64_t integer = 0;
  double real = 0;
};

struct EventObject : objc_object {
  explicit EventObject(objc_class* c) : objc_object(c) {}
  CGEventType type = kCGEventNull;
  CGPoint location{0, 0};
  std::vector<Field> fields;  // in the order first set

  Field& field(CGEventField number) {
    for (Field& f : fields)
      if (f.number == number) return f;
    return fields.emplace_back(Field{number});
  }
  const Field* find(CGEventField number) const {
    for (const Field& f : fields)
      if (f.number == number) return &f;
    return nullptr;
  }
};

objc_class* g_event_class = nullptr;

// Read by the resolver of CGCursorIsVisible, which may run while the
// dynamic loader relocates the program, before anything is initialised:
// a plain flag, reached only through atomic builtins.
bool g_visibility_missing = false;

EventObject* event_of(CGEventRef ref, const char* who) { return checked<EventObject>(ref, g_event_class, who); }

bool known_field(CGEventField f) {
  switch (f) {
    case kCGMouseEventPressure:
    case kCGMouseEventButtonNumber:
    case kCGMouseEventSubtype:
    case kCGTabletEventPointButtons:
    case kCGTabletEventPointPressure:
    case kCGTabletEventTiltX:
    case kCGTabletEventTiltY:
    case kCGTabletEventRotation:
    case kCGTabletProximityEventPointerType:
    case kCGTabletProximityEventEnterProximity:
      return true;
    default:
      return false;
  }
}

void note_field(CGEventField f, const char* setter) {
  if (!known_field(f)) trace("event", "unknown event field", {{"field", f}, {"setter", setter}});
}

// Mouse events carry the cursor to their location.
bool moves_cursor(CGEventType type) {
  switch (type) {
    case kCGEventLeftMouseDown:
    case kCGEventLeftMouseUp:
    case kCGEventMouseMoved:
    case kCGEventLeftMouseDragged:
      return true;
    default:
      return false;
  }
}

struct Bounds {
  double x, y, width, height;
};

std::vector<Bounds> online_bounds_locked(World& w) {
  layout_locked(w);
  std::vector<Bounds> out;
  const std::uint64_t now = sim_now_ns();
  for (const SimDisplay& d : w.displays) {
    if (d.modes.empty() || !online_locked(w, d, now)) continue;
    const Mode& m = d.modes[d.current.value_or(0)];
    out.push_back(Bounds{d.x, d.y, static_cast<double>(m.width), static_cast<double>(m.height)});
  }
  return out;
}

// The point itself when a display shows it, else the nearest point of the
// nearest display (its last whole point on the far sides); none without
// displays.
std::optional<CGPoint> keep_inside(const std::vector<Bounds>& displays, CGPoint p) {
  std::optional<CGPoint> best;
  double best_distance = std::numeric_limits<double>::infinity();
  for (const Bounds& b : displays) {
    if (p.x >= b.x && p.x < b.x + b.width && p.y >= b.y && p.y < b.y + b.height) return p;
    const CGPoint q{std::clamp(p.x, b.x, std::max(b.x, b.x + b.width - 1)),
                    std::clamp(p.y, b.y, std::max(b.y, b.y + b.height - 1))};
    const double distance = std::hypot(q.x - p.x, q.y - p.y);
    if (!best || distance < best_distance) {
      best = q;
      best_distance = distance;
    }
  }
  return best;
}

CGPoint cursor_locked(World& w) {
  const std::vector<Bounds> displays = online_bounds_locked(w);
  if (w.hid.cursor) return keep_inside(displays, *w.hid.cursor).value_or(*w.hid.cursor);
  for (const SimDisplay& d : w.displays) {
    if (d.is_virtual || d.modes.empty()) continue;
    const Mode& m = d.modes[d.current.value_or(0)];
    return CGPoint{d.x + m.width / 2.0, d.y + m.height / 2.0};
  }
  return CGPoint{0, 0};
}

bool creation_fails() {
  World& w = world();
  std::lock_guard lock(w.lock);
  return w.control.input.event_creation_fails;
}

EventObject* make_event(CGEventType type, CGPoint location) {
  auto* e = new EventObject(g_event_class);
  e->type = type;
  e->location = location;
  return e;
}

nlohmann::json fields_json(const EventObject& e) {
  nlohmann::json out = nlohmann::json::object();
  for (const Field& f : e.fields) {
    if (f.is_double) {
      out[std::to_string(f.number)] = f.real;
    } else {
      out[std::to_string(f.number)] = f.integer;
    }
  }
  return out;
}

}  // namespace

void define_event_classes() { g_event_class = define_class("CGEvent", "NSObject"); }

void apply_hid_locked(World& w) {
  __atomic_store_n(&g_visibility_missing, !w.control.input.visibility_function, __ATOMIC_RELAXED);
}

}  // namespace macsim::detail

using namespace macsim::detail;

extern "C" {

CGEventRef CGEventCreate(CGEventSourceRef) {
  ensure_classes();
  World& w = world();
  CGPoint at;
  {
    std::lock_guard lock(w.lock);
    if (w.control.input.event_creation_fails) return nullptr;
    at = cursor_locked(w);
  }
  return ref<CGEventRef>(make_event(kCGEventNull, at));
}

CGEventRef CGEventCreateMouseEvent(CGEventSourceRef, CGEventType type, CGPoint location, CGMouseButton button) {
  ensure_classes();
  if (creation_fails()) return nullptr;
  if (!std::isfinite(location.x) || !std::isfinite(location.y)) {
    trace("event", "mouse event refused", {{"reason", "the location is not finite"}, {"type", type}});
    return nullptr;
  }
  EventObject* e = make_event(type, location);
  e->field(kCGMouseEventButtonNumber).integer = button;
  return ref<CGEventRef>(e);
}

CGEventType CGEventGetType(CGEventRef event) { return event_of(event, "CGEventGetType")->type; }

void CGEventSetType(CGEventRef event, CGEventType type) { event_of(event, "CGEventSetType")->type = type; }

CGPoint CGEventGetLocation(CGEventRef event) { return event_of(event, "CGEventGetLocation")->location; }

void CGEventSetLocation(CGEventRef event, CGPoint location) {
  EventObject* e = event_of(event, "CGEventSetLocation");
  if (!std::isfinite(location.x) || !std::isfinite(location.y)) {
    trace("event", "event location refused", {{"reason", "the location is not finite"}});
    return;
  }
  e->location = location;
}

std::int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field) {
  const Field* f = event_of(event, "CGEventGetIntegerValueField")->find(field);
  if (!f) return 0;
  if (!f->is_double) return f->integer;
  // Saturating, as a cast of an out-of-range double is undefined.
  if (!(f->real == f->real)) return 0;
  if (f->real >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (f->real <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f->real);
}

void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, std::int64_t value) {
  EventObject* e = event_of(event, "CGEventSetIntegerValueField");
  note_field(field, "CGEventSetIntegerValueField");
  Field& f = e->field(field);
  f.is_double = false;
  f.integer = value;
}

double CGEventGetDoubleValueField(CGEventRef event, CGEventField field) {
  const Field* f = event_of(event, "CGEventGetDoubleValueField")->find(field);
  if (!f) return 0;
  return f->is_double ? f->real : static_cast<double>(f->integer);
}

void CGEventSetDoubleValueField(CGEventRef event, CGEventField field, double value) {
  EventObject* e = event_of(event, "CGEventSetDoubleValueField");
  note_field(field, "CGEventSetDoubleValueField");
  Field& f = e->field(field);
  f.is_double = true;
  f.real = value;
}

void CGEventPost(CGEventTapLocation tap, CGEventRef event) {
  const EventObject* e = event_of(event, "CGEventPost");
  World& w = world();
  const bool tracing = trace_on();
  bool dropped = false;
  std::optional<CGPoint> mark;
  CGPoint cursor{0, 0};
  {
    std::lock_guard lock(w.lock);
    if (!w.control.accessibility) {
      ++w.hid.counts.dropped;
      dropped = true;
    } else {
      ++w.hid.counts.posted;
      if (moves_cursor(e->type)) {
        if (auto at = keep_inside(online_bounds_locked(w), e->location)) w.hid.cursor = *at;
        if (e->type == kCGEventLeftMouseDown) w.hid.left_down = true;
        if (e->type == kCGEventLeftMouseUp) w.hid.left_down = false;
        if (w.hid.left_down && (e->type == kCGEventLeftMouseDown || e->type == kCGEventLeftMouseDragged))
          mark = w.hid.cursor;
      }
      if (tracing) cursor = cursor_locked(w);
    }
  }
  if (tracing) {
    if (dropped) {
      trace("event", "posted event dropped without Accessibility", {{"type", e->type}});
    } else {
      trace("call", "CGEventPost",
            {{"tap", tap},
             {"type", e->type},
             {"x", e->location.x},
             {"y", e->location.y},
             {"fields", fields_json(*e)},
             {"cursor", {cursor.x, cursor.y}}});
    }
  }
  if (mark) macsim::paint_mark(mark->x, mark->y);
}

boolean_t macsim_cursor_is_visible(void);
boolean_t macsim_cursor_is_visible(void) {
  World& w = world();
  std::lock_guard lock(w.lock);
  return w.control.input.cursor_visible ? 1 : 0;
}

// The look-up of CGCursorIsVisible by name asks this resolver each time
// (the dynamic loader calls it for every dlsym of the name), so the control
// can make it find nothing. It runs before the sanitizers are set up when
// the program's own calls are bound at start.
typedef boolean_t (*macsim_cursor_is_visible_fn)(void);
__attribute__((no_sanitize("address", "undefined", "thread"))) macsim_cursor_is_visible_fn
macsim_resolve_cursor_is_visible(void);
__attribute__((no_sanitize("address", "undefined", "thread"))) macsim_cursor_is_visible_fn
macsim_resolve_cursor_is_visible(void) {
  if (__atomic_load_n(&g_visibility_missing, __ATOMIC_RELAXED)) return nullptr;
  return &macsim_cursor_is_visible;
}

boolean_t CGCursorIsVisible(void) __attribute__((ifunc("macsim_resolve_cursor_is_visible")));

}  // extern "C"

namespace macsim {

CursorState cursor() {
  World& w = world();
  std::lock_guard lock(w.lock);
  const CGPoint p = cursor_locked(w);
  return CursorState{p.x, p.y, w.hid.left_down};
}

void move_cursor(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  World& w = world();
  std::lock_guard lock(w.lock);
  if (auto at = keep_inside(online_bounds_locked(w), CGPoint{x, y})) w.hid.cursor = *at;
}

EventCounts event_counts() {
  World& w = world();
  std::lock_guard lock(w.lock);
  return w.hid.counts;
}

}  // namespace macsim
