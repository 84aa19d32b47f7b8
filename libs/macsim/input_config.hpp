#pragma once
// The settings of the stand-in's HID system and cursor (part of
// macsim::Control, key "input" of the control file):
//
//   "input": {
//     "event_creation_fails": false,   CGEventCreate* answer NULL
//     "system_cursor": "arrow",        arrow | custom | none (currentSystemCursor is nil)
//     "custom_cursor": {"width": 2, "height": 1, "point_width": 2, "point_height": 1,
//                       "hot_x": 0, "hot_y": 0, "rgba": "ff0000ff0000ff80"},
//                                      pixels as hex, straight alpha; or "fill": [r, g, b, a]
//     "cg_image": true,                false: CGImageForProposedRect:context:hints: is nil
//     "cursor_visible": true,          CGCursorIsVisible
//     "visibility_function": true      false: looking CGCursorIsVisible up finds nothing
//   }

#include <cstdint>
#include <vector>

namespace macsim {

inline constexpr std::uint32_t kMaxCursorSide = 8192;

// One representation; its size in points may differ from its pixels.
struct CursorImage {
  std::uint32_t width = 1, height = 1;  // pixels
  double point_width = 1, point_height = 1;
  double hot_x = 0, hot_y = 0;  // points from the top left
  std::vector<std::uint8_t> rgba = std::vector<std::uint8_t>(4, 0);  // width x height x 4, straight alpha
  bool operator==(const CursorImage&) const = default;
};

enum class SystemCursor { kArrow, kCustom, kNone };

struct InputControl {
  bool event_creation_fails = false;
  SystemCursor system_cursor = SystemCursor::kArrow;
  CursorImage custom_cursor;
  bool cg_image = true;
  bool cursor_visible = true;
  bool visibility_function = true;
  bool operator==(const InputControl&) const = default;
};

}  // namespace macsim
