#pragma once
// The HID system and the cursor inside the stand-in: the state kept in the
// world (under its lock), the pictures that images carry, and the helpers
// the files of this part share (events.cpp, cursor.cpp, images.cpp,
// autorelease.cpp).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The object behind a reference a program passed; stops the program for
// NULL or an object of another class (the program's bug).
template <class T>
T* checked(const void* ref, const objc_class* cls, const char* who) {
  if (!ref) {
    std::fprintf(stderr, "macsim: %s: NULL reference\n", who);
    std::abort();
  }
  objc_object* o = object(ref);
  if (!is_kind_of(o, cls)) {
    std::fprintf(stderr, "macsim: %s: not a %s\n", who, cls->name.c_str());
    std::abort();
  }
  return static_cast<T*>(o);
}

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
