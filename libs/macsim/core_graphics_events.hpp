#pragma once
// CoreGraphics events of the stand-in: mouse and tablet events made, given
// fields and posted at the HID event tap, where the simulated Mac treats
// them as hardware input. Posting moves the cursor (kept inside the
// displays), tracks the left button, and marks the picture of the display
// under the cursor while the button is down, so a drag shows in captured
// video. Without the Accessibility permission posted events are dropped and
// counted (macsim/hid.hpp), as macOS drops them.
//
// Events are CoreFoundation objects (CFRelease them). Any thread.

#include <cstdint>

#include "macsim/core_foundation.hpp"
#include "macsim/core_graphics.hpp"

extern "C" {

typedef struct macsim_cg_event* CGEventRef;
typedef struct macsim_cg_event_source* CGEventSourceRef;
typedef std::uint32_t CGEventType;
typedef std::uint32_t CGEventField;
typedef std::uint32_t CGMouseButton;
typedef std::uint32_t CGEventTapLocation;
typedef std::uint32_t boolean_t;

enum : CGEventType {
  kCGEventNull = 0,
  kCGEventLeftMouseDown = 1,
  kCGEventLeftMouseUp = 2,
  kCGEventMouseMoved = 5,
  kCGEventLeftMouseDragged = 6,
  kCGEventTabletProximity = 24,
};

enum : CGMouseButton { kCGMouseButtonLeft = 0 };

enum : CGEventTapLocation { kCGHIDEventTap = 0 };

// The fields the stand-in knows; setting any other number is traced as
// "unknown event field" (and kept).
enum : CGEventField {
  kCGMouseEventPressure = 2,
  kCGMouseEventButtonNumber = 3,
  kCGMouseEventSubtype = 7,
  kCGTabletEventPointButtons = 18,
  kCGTabletEventPointPressure = 19,
  kCGTabletEventTiltX = 20,
  kCGTabletEventTiltY = 21,
  kCGTabletEventRotation = 22,
  kCGTabletProximityEventPointerType = 37,
  kCGTabletProximityEventEnterProximity = 38,
};

enum : std::int64_t {
  kCGEventMouseSubtypeDefault = 0,
  kCGEventMouseSubtypeTabletPoint = 1,
  kCGEventMouseSubtypeTabletProximity = 2,
};

// An event of type kCGEventNull at the cursor's location; NULL when the
// control says creation fails. `source` is ignored.
CGEventRef CGEventCreate(CGEventSourceRef source);
// NULL when the control says creation fails or the location is not finite.
CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType type, CGPoint location,
                                   CGMouseButton button);

CGEventType CGEventGetType(CGEventRef event);
void CGEventSetType(CGEventRef event, CGEventType type);
CGPoint CGEventGetLocation(CGEventRef event);
void CGEventSetLocation(CGEventRef event, CGPoint location);

// A field keeps the kind it was set with; reading it as the other kind
// converts (a double read as an integer is truncated). Unset fields read 0.
std::int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field);
void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, std::int64_t value);
double CGEventGetDoubleValueField(CGEventRef event, CGEventField field);
void CGEventSetDoubleValueField(CGEventRef event, CGEventField field, double value);

// Traced as "CGEventPost" with the tap, type, location and every field set.
void CGEventPost(CGEventTapLocation tap, CGEventRef event);

// Whether the cursor is shown. Programs look it up by name at run time
// (dlsym with RTLD_DEFAULT), so binaries over the stand-in are linked with
// their symbols exported; a control makes the look-up find nothing.
boolean_t CGCursorIsVisible(void);

}  // extern "C"
