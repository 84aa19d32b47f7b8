#pragma once
// The stand-in's side door to its HID system: where the cursor is, whether
// the left button is down, what happened to posted events, and the user
// moving the mouse. Nothing here exists on a Mac. Any thread.
//
// The cursor starts at the centre of the main display (again after
// control().reset()).

#include <cstdint>

namespace macsim {

struct CursorState {
  double x = 0, y = 0;  // global points
  bool left_down = false;
};
CursorState cursor();

// The user moves the mouse: the cursor goes to the point, kept inside the
// displays as a posted event's location is.
void move_cursor(double x, double y);

struct EventCounts {
  std::uint64_t posted = 0;   // reached the HID system
  std::uint64_t dropped = 0;  // posted without the Accessibility permission
};
EventCounts event_counts();

}  // namespace macsim
