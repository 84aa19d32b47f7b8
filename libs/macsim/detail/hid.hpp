#pragma once
// The HID system and the cursor inside the stand-in: the state kept in the
// world (under its lock), the pictures that images carry, and the helpers
// the files of this part share (events.cpp, cursor.cpp, images.cpp,
// autorelease.cpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "macsim/core_graphics_images.hpp"
#include "macsim/detail/object.hpp"
#include "macsim/hid.hpp"

namespace macsim::detail {

struct World;

struct HidState {
  std::optional<CGPoint> cursor;  // none: the centre of the main display
  bool left_down = false;
  EventCounts counts;
};

// One representation of a picture: straight (not premultiplied) RGBA.
struct Representation {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
using Representations = std::shared_ptr<const std::vector<Representation>>;

// A CGImage, owned (+1), of the representations, lowest first.
CGImageRef make_image(Representations reps);

// Into the calling thread's innermost pool; answers the object.
objc_object* autorelease(objc_object* object);

// Called by apply_locked whenever settings come into force.
void apply_hid_locked(World& w);

void define_event_classes();        // events.cpp
void define_image_classes();        // images.cpp
void define_autorelease_classes();  // autorelease.cpp

}  // namespace macsim::detail
