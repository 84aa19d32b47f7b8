// AppKit's cursor and its image, and where this part of the stand-in
// defines its classes.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "macsim/app_kit.hpp"
#include "macsim/detail/classes.hpp"
#include "macsim/detail/hid.hpp"
#include "macsim/detail/world.hpp"

namespace macsim::detail {
namespace {

struct NSImageObject : objc_object {
  explicit NSImageObject(objc_class* c) : objc_object(c) {}
  NSSize size{0, 0};  // points
  Representations reps;
};

struct CursorObject : objc_object {
  explicit CursorObject(objc_class* c) : objc_object(c) {}
  ~CursorObject() override {
    if (image) release(image);
  }
  NSImageObject* image = nullptr;  // owned
  NSPoint hot_spot{0, 0};
};

objc_class* g_ns_image_class = nullptr;
objc_class* g_cursor_class = nullptr;

constexpr double kArrowPoints = 16;
constexpr NSPoint kArrowHotSpot{3, 2};

// The arrow's outline in points, y down, from its tip.
constexpr NSPoint kArrowShape[] = {{3, 2}, {3, 13}, {6, 10}, {8, 15}, {10, 14}, {8, 9}, {12, 9}};

bool inside_arrow(double x, double y) {
  bool in = false;
  const std::size_t n = std::size(kArrowShape);
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const NSPoint a = kArrowShape[i], b = kArrowShape[j];
    if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

double distance_to_arrow(double x, double y) {
  double best = std::numeric_limits<double>::infinity();
  const std::size_t n = std::size(kArrowShape);
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const NSPoint a = kArrowShape[j], b = kArrowShape[i];
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double t = std::clamp(((x - a.x) * dx + (y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    best = std::min(best, std::hypot(x - (a.x + t * dx), y - (a.y + t * dy)));
  }
  return best;
}

// The arrow at `scale` pixels a point: white inside, a black border one
// point wide, clear around. Each scale is drawn from the outline, so the 2x
// picture is finer than the 1x one doubled.
Representation draw_arrow(std::uint32_t scale) {
  Representation r;
  r.width = r.height = static_cast<std::uint32_t>(kArrowPoints) * scale;
  r.rgba.assign(std::size_t{r.width} * r.height * 4, 0);
  for (std::uint32_t py = 0; py < r.height; ++py) {
    for (std::uint32_t px = 0; px < r.width; ++px) {
      const double x = (px + 0.5) / scale, y = (py + 0.5) / scale;
      std::uint8_t* p = &r.rgba[(std::size_t{py} * r.width + px) * 4];
      if (inside_arrow(x, y) && distance_to_arrow(x, y) > 0.75) {
        p[0] = p[1] = p[2] = 255;
        p[3] = 255;
      } else if (inside_arrow(x, y) || distance_to_arrow(x, y) <= 0.25) {
        p[3] = 255;
      }
    }
  }
  return r;
}

const Representations& arrow_representations() {
  static const Representations reps =
      std::make_shared<const std::vector<Representation>>(std::vector<Representation>{draw_arrow(1), draw_arrow(2)});
  return reps;
}

CursorObject* make_cursor(NSSize size, Representations reps, NSPoint hot_spot) {
  auto* image = new NSImageObject(g_ns_image_class);
  image->size = size;
  image->reps = std::move(reps);
  auto* cursor = new CursorObject(g_cursor_class);
  cursor->image = image;
  cursor->hot_spot = hot_spot;
  return cursor;
}

CursorObject* make_arrow() { return make_cursor(NSSize{kArrowPoints, kArrowPoints}, arrow_representations(), kArrowHotSpot); }

id cursor_current(id, SEL) {
  InputControl in;
  {
    World& w = world();
    std::lock_guard lock(w.lock);
    in = w.control.input;
  }
  switch (in.system_cursor) {
    case SystemCursor::kNone:
      return nil;
    case SystemCursor::kArrow:
      return autorelease(make_arrow());
    case SystemCursor::kCustom:
      break;
  }
  const CursorImage& c = in.custom_cursor;
  Representation rep{c.width, c.height, c.rgba};
  rep.rgba.resize(std::size_t{c.width} * c.height * 4, 0);  // a control edited in code may leave it short
  auto reps = std::make_shared<const std::vector<Representation>>(std::vector<Representation>{std::move(rep)});
  return autorelease(make_cursor(NSSize{c.point_width, c.point_height}, std::move(reps), NSPoint{c.hot_x, c.hot_y}));
}

id cursor_arrow(id, SEL) { return autorelease(make_arrow()); }

id cursor_image(id self, SEL) { return static_cast<CursorObject*>(self)->image; }

NSPoint cursor_hot_spot(id self, SEL) { return static_cast<CursorObject*>(self)->hot_spot; }

NSSize image_size(id self, SEL) { return static_cast<NSImageObject*>(self)->size; }

CGImageRef image_cg_image(id self, SEL, NSRect*, id, id) {
  {
    World& w = world();
    std::lock_guard lock(w.lock);
    if (!w.control.input.cg_image) return nullptr;
  }
  CGImageRef made = make_image(static_cast<NSImageObject*>(self)->reps);
  autorelease(object(made));
  return made;
}

}  // namespace

void define_hid_classes() {
  define_event_classes();
  define_image_classes();
  define_autorelease_classes();
  g_ns_image_class = define_class("NSImage", "NSObject");
  add_method(g_ns_image_class, "size", imp(&image_size), "{CGSize=dd}@:");
  add_method(g_ns_image_class, "CGImageForProposedRect:context:hints:", imp(&image_cg_image),
             "^{CGImage=}@:^{CGRect={CGPoint=dd}{CGSize=dd}}@@");
  g_cursor_class = define_class("NSCursor", "NSObject");
  add_class_method(g_cursor_class, "currentSystemCursor", imp(&cursor_current), "@@:");
  add_class_method(g_cursor_class, "arrowCursor", imp(&cursor_arrow), "@@:");
  add_method(g_cursor_class, "image", imp(&cursor_image), "@@:");
  add_method(g_cursor_class, "hotSpot", imp(&cursor_hot_spot), "{CGPoint=dd}@:");
}

}  // namespace macsim::detail
