// The private virtual-display classes: a descriptor, the display, its
// settings and its modes. Every message to them, and every release of a
// display, must come on the main thread; others count as violations.

#include <algorithm>

#include "macsim/control.hpp"
#include "macsim/core_graphics.hpp"
#include "macsim/detail/classes.hpp"
#include "macsim/detail/clock.hpp"
#include "macsim/detail/dispatch.hpp"
#include "macsim/detail/foundation.hpp"
#include "macsim/detail/world.hpp"

namespace macsim::detail {
namespace {

// Only the setters below fill this in. display_init copies the plain values into the world's
// entry, so changing a descriptor afterwards leaves displays already made from it as they are.
struct Descriptor : objc_object {
  explicit Descriptor(objc_class* c) : objc_object(c) {}
  ~Descriptor() override {
    // Balances the retain taken in set_queue_common. A display made from this descriptor holds its
    // own reference to the queue.
    if (queue) release(queue);
  }
  std::string name;
  std::uint32_t max_wide = 0, max_high = 0;
  CGSize size_mm{0, 0};
  std::uint32_t vendor = 0, product = 0, serial = 0;
  objc_object* queue = nullptr;  // retained
  HeldBlock termination;
};

struct VirtualMode : objc_object {
  explicit VirtualMode(objc_class* c) : objc_object(c) {}
  std::uint32_t width = 0, height = 0;
  double refresh_hz = 0;
};

struct Settings : objc_object {
  explicit Settings(objc_class* c) : objc_object(c) {}
  ~Settings() override {
    if (modes) release(modes);
  }
  std::uint32_t hidpi = 0;
  objc_object* modes = nullptr;  // retained NSArray of modes
};

// Holds nothing but the id. Modes, queue and handler live in the world's SimDisplay entry, which
// each method looks up by id under the world lock, so this object can outlive its entry.
struct VirtualDisplay : objc_object {
  explicit VirtualDisplay(objc_class* c) : objc_object(c) {}
  std::uint32_t display_id = 0;  // 0 until initWithDescriptor: succeeds
};

objc_class* g_descriptor = nullptr;
objc_class* g_display = nullptr;
objc_class* g_settings = nullptr;
objc_class* g_mode = nullptr;

// Block type encoding: returns void and takes the block itself plus two objects, matching the two
// nil ids passed in terminate_virtual_display.
constexpr const char* kTermination = "v@?@@";

// Checked downcast for arguments handed in by callers. A nil or an object of another class aborts
// with the method's name. Nothing ties T to cls, so the caller must pass the class whose instances
// really are T.
template <class T>
T* of(id o, objc_class* cls, const char* who) {
  if (!o || !is_kind_of(o, cls)) {
    std::fprintf(stderr, "macsim: %s: not a %s\n", who, cls->name.c_str());
    std::abort();
  }
  return static_cast<T*>(o);
}

void trace_set(const char* property, nlohmann::json value) {
  trace("set", property, {{"class", "CGVirtualDisplayDescriptor"}, {"value", std::move(value)}});
}

// ---- CGVirtualDisplayDescriptor ----
void set_name(id self, SEL, id name) {
  auto* d = static_cast<Descriptor*>(self);
  // A nil name is accepted and clears the stored one.
  d->name = name ? text_of(name, "-[CGVirtualDisplayDescriptor setName:]") : std::string();
  trace_set("setName:", d->name);
}
void set_max_wide(id self, SEL, std::uint32_t v) {
  static_cast<Descriptor*>(self)->max_wide = v;
  trace_set("setMaxPixelsWide:", v);
}
void set_max_high(id self, SEL, std::uint32_t v) {
  static_cast<Descriptor*>(self)->max_high = v;
  trace_set("setMaxPixelsHigh:", v);
}
void set_size_mm(id self, SEL, CGSize size) {
  static_cast<Descriptor*>(self)->size_mm = size;
  trace_set("setSizeInMillimeters:", {size.width, size.height});
}
void set_vendor(id self, SEL, std::uint32_t v) {
  static_cast<Descriptor*>(self)->vendor = v;
  trace_set("setVendorID:", v);
}
void set_product(id self, SEL, std::uint32_t v) {
  static_cast<Descriptor*>(self)->product = v;
  trace_set("setProductID:", v);
}
void set_serial(id self, SEL, std::uint32_t v) {
  static_cast<Descriptor*>(self)->serial = v;
  trace_set("setSerialNum:", v);
}
void set_queue_common(id self, id queue, const char* property) {
  auto* d = static_cast<Descriptor*>(self);
  // Retain before release: if the same queue is set twice and this is its last reference, the
  // other order would free it before it is stored again.
  if (queue) retain(queue);
  if (d->queue) release(d->queue);
  d->queue = queue;
  trace_set(property, queue ? dispatch_queue_get_label(ref<dispatch_queue_t>(queue)) : nullptr);
}
void set_queue(id self, SEL, id queue) { set_queue_common(self, queue, "setQueue:"); }
void set_dispatch_queue(id self, SEL, id queue) { set_queue_common(self, queue, "setDispatchQueue:"); }
void set_termination(id self, SEL, void* block) {
  static_cast<Descriptor*>(self)->termination =
      HeldBlock(block, kTermination, "-[CGVirtualDisplayDescriptor setTerminationHandler:]");
  // The trace records only whether a handler was given.
  trace_set("setTerminationHandler:", block != nullptr);
}

// ---- CGVirtualDisplayMode ----
id mode_init(id self, SEL, std::uint32_t width, std::uint32_t height, double refresh) {
  // Sizes are stored unchecked. A zero width or height is refused later, in display_apply.
  auto* m = static_cast<VirtualMode*>(self);
  m->width = width;
  m->height = height;
  m->refresh_hz = refresh;
  return self;
}
std::uint32_t mode_width(id self, SEL) { return static_cast<VirtualMode*>(self)->width; }
std::uint32_t mode_height(id self, SEL) { return static_cast<VirtualMode*>(self)->height; }
double mode_refresh(id self, SEL) { return static_cast<VirtualMode*>(self)->refresh_hz; }

// ---- CGVirtualDisplaySettings ----
void settings_set_hidpi(id self, SEL, std::uint32_t v) { static_cast<Settings*>(self)->hidpi = v; }
void settings_set_modes(id self, SEL, id modes) {
  auto* s = static_cast<Settings*>(self);
  // The new array is retained first, so passing the current one again cannot free it. Its elements
  // are not checked here; display_apply does that.
  if (modes) retain(modes);
  if (s->modes) release(s->modes);
  s->modes = modes;
}
std::uint32_t settings_hidpi(id self, SEL) { return static_cast<Settings*>(self)->hidpi; }
// Returns the settings' own reference without an extra retain, so the caller borrows it.
id settings_modes(id self, SEL) { return static_cast<Settings*>(self)->modes; }

// ---- CGVirtualDisplay ----
id display_init(id self, SEL, id descriptor) {
  auto* display = static_cast<VirtualDisplay*>(self);
  auto* desc = of<Descriptor>(descriptor, g_descriptor, "-[CGVirtualDisplay initWithDescriptor:]");
  bool refused = false;
  {
    World& w = world();
    std::lock_guard lock(w.lock);
    // A single lingering display, left by display_dealloc while the displays sleep, blocks the
    // creation of every new one.
    refused = std::any_of(w.displays.begin(), w.displays.end(), [](const SimDisplay& d) { return d.lingering; });
    if (!refused) {
      SimDisplay d;
      // The id is taken and the entry added under one lock, so no two displays get the same id
      // from this counter.
      d.id = w.next_virtual_id++;
      d.is_virtual = true;
      d.name = desc->name;
      d.vendor = desc->vendor;
      d.model = desc->product;
      d.serial = desc->serial;
      d.max_pixels_wide = desc->max_wide;
      d.max_pixels_high = desc->max_high;
      d.width_mm = desc->size_mm.width;
      d.height_mm = desc->size_mm.height;
      // Shared rather than moved, so the descriptor keeps its handler and can be used for another
      // display.
      if (desc->termination) d.termination = desc->termination.share();
      // The entry's own reference. It keeps the queue alive after the descriptor is gone, until
      // the entry is removed or terminate_virtual_display takes it over.
      if (desc->queue) d.queue = retain(desc->queue);
      // Set only on success. After a refusal it stays 0, which tells display_dealloc to report no
      // release event.
      display->display_id = d.id;
      w.displays.push_back(std::move(d));
    }
  }
  if (refused) {
    trace("call", "initWithDescriptor:", {{"refused", "an earlier display lingers until the displays wake"}});
    // The caller gets nil and so has nothing to release; the half-made object must go here. This
    // can run display_dealloc, which takes the world lock itself, so it has to come after the
    // locked block.
    release(self);
    return nullptr;
  }
  trace("call", "initWithDescriptor:", {{"display", display->display_id}, {"name", desc->name}});
  return self;
}

// Checks everything before changing anything, so a refusal leaves the display's earlier modes and
// online state as they were. The first reason found is kept and goes into the trace.
BOOL display_apply(id self, SEL, id settings_object) {
  auto* display = static_cast<VirtualDisplay*>(self);
  auto* settings = of<Settings>(settings_object, g_settings, "-[CGVirtualDisplay applySettings:]");
  // Borrowed pointers, kept alive by the array in the settings. An element of another class aborts
  // here, before the world lock is taken.
  std::vector<VirtualMode*> modes;
  if (settings->modes) {
    const CFArrayRef array = ref<CFArrayRef>(settings->modes);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i)
      modes.push_back(of<VirtualMode>(object(CFArrayGetValueAtIndex(array, i)), g_mode, "applySettings: modes"));
  }
  const bool hidpi = settings->hidpi != 0;
  // A HiDPI mode needs a framebuffer twice as large in each direction: 1920x1080 must fit in
  // 3840x2160.
  const std::uint32_t scale = hidpi ? 2 : 1;
  std::string refusal;
  nlohmann::json listed = nlohmann::json::array();
  {
    World& w = world();
    std::lock_guard lock(w.lock);
    SimDisplay* d = find_locked(w, display->display_id);
    const VirtualDisplayControl& vd = w.control.virtual_displays;
    if (!d) {
      refusal = "the display is gone";
    } else if (vd.refuse_settings) {
      refusal = "refused by the control";
    } else if (modes.empty()) {
      refusal = "no modes";
    }
    for (const VirtualMode* m : modes) {
      // Must come before the size test: with a refusal already set, d may be null.
      if (!refusal.empty()) break;
      // Widened to 64 bits before scaling, since a width of 2147483648 doubled in 32 bits would
      // wrap to 0 and pass. Once this holds, the doubling in the HiDPI list below cannot overflow.
      if (m->width == 0 || m->height == 0 || static_cast<std::uint64_t>(m->width) * scale > d->max_pixels_wide ||
          static_cast<std::uint64_t>(m->height) * scale > d->max_pixels_high)
        refusal = "a mode is larger than the largest framebuffer";
    }
    if (refusal.empty()) {
      d->modes.clear();
      // With hidpi_modes off in the control, the doubled size limit above still applies, but only
      // 1x modes are listed and none is marked as a duplicate.
      if (hidpi && vd.hidpi_modes) {
        for (const VirtualMode* m : modes)
          d->modes.push_back(Mode{m->width, m->height, m->width * 2, m->height * 2, m->refresh_hz, false});
      }
      // The display starts at the first mode at 1x; on a HiDPI display the 1x
      // modes are the low-resolution duplicates of the HiDPI ones.
      const std::size_t first_1x = d->modes.size();
      for (const VirtualMode* m : modes)
        d->modes.push_back(Mode{m->width, m->height, m->width, m->height, m->refresh_hz, hidpi && vd.hidpi_modes});
      // With two modes on a HiDPI display, entries 0 and 1 are HiDPI and 2 and 3 are 1x, so this
      // is 2. Without HiDPI entries it is 0.
      d->current = first_1x;
      // Goes up on each change of modes, here and in CGCompleteDisplayConfiguration.
      ++d->generation;
      for (const Mode& m : d->modes)
        listed.push_back({{"width", m.width}, {"height", m.height}, {"pixel_width", m.pixel_width},
                          {"pixel_height", m.pixel_height}});
      switch (vd.online) {
        case OnlineRule::kAfterDelay:
          // The delay is in milliseconds and the clock in nanoseconds: a delay of 250 gives now
          // plus 250'000'000.
          d->online_at = sim_now_ns() + static_cast<std::uint64_t>(vd.online_delay.count()) * 1'000'000;
          break;
        case OnlineRule::kNever:
          // Also clears a time set by an earlier applySettings:.
          d->online_at.reset();
          break;
        case OnlineRule::kAfterWake:
          // Only marks the display as waiting; online_at is not touched here.
          d->awaiting_wake = true;
          break;
      }
    }
  }
  if (!refusal.empty()) {
    trace("call", "applySettings:", {{"display", display->display_id}, {"refused", refusal}});
    return NO;
  }
  trace("call", "applySettings:", {{"display", display->display_id}, {"hidpi", hidpi}, {"modes", listed}});
  return YES;
}

// The control can make this report 0 for a display that exists. The stored id is unchanged, so
// applySettings: and dealloc still find the entry.
std::uint32_t display_id(id self, SEL) {
  World& w = world();
  std::lock_guard lock(w.lock);
  return w.control.virtual_displays.display_id_zero ? 0 : static_cast<VirtualDisplay*>(self)->display_id;
}

// Ends the display in one of two ways: its entry is removed at once, or, if it was online while
// the displays sleep, it stays in the list marked as lingering.
void display_dealloc(id self, SEL) {
  auto* display = static_cast<VirtualDisplay*>(self);
  bool lingers = false;
  {
    // Declared before the lock guard, so it is destroyed after the lock is dropped. What it
    // collects is then let go without the world lock held.
    Leftovers out;
    World& w = world();
    std::lock_guard lock(w.lock);
    if (SimDisplay* d = find_locked(w, display->display_id)) {
      if (w.control.displays_asleep && online_locked(w, *d, sim_now_ns())) {
        d->lingering = true;
        lingers = true;
        // The handler is taken away, so the entry that lingers no longer holds it.
        if (d->termination) out.blocks.push_back(std::move(d->termination));
      } else {
        remove_locked(w, display->display_id, out);
      }
    }
  }
  // An id of 0 means initialisation was refused or never ran, so there was no display to report.
  if (display->display_id)
    trace("event", "virtual display released", {{"display", display->display_id}, {"lingers", lingers}});
  // This method takes the place of the inherited dealloc, so it must free the C++ object itself,
  // as the last step.
  delete display;
}

}  // namespace

// Each factory must create the struct that the class's methods cast self to. Each type string must
// match its function: in "v@:I" the parts are a void result, self, the selector and an unsigned
// 32-bit integer.
void define_virtual_display_classes() {
  g_descriptor = define_class("CGVirtualDisplayDescriptor", "NSObject", [](objc_class* c) { return new Descriptor(c); });
  add_method(g_descriptor, "setName:", imp(&set_name), "v@:@");
  add_method(g_descriptor, "setMaxPixelsWide:", imp(&set_max_wide), "v@:I");
  add_method(g_descriptor, "setMaxPixelsHigh:", imp(&set_max_high), "v@:I");
  add_method(g_descriptor, "setSizeInMillimeters:", imp(&set_size_mm), "v@:{CGSize=dd}");
  add_method(g_descriptor, "setVendorID:", imp(&set_vendor), "v@:I");
  add_method(g_descriptor, "setProductID:", imp(&set_product), "v@:I");
  add_method(g_descriptor, "setSerialNum:", imp(&set_serial), "v@:I");
  add_method(g_descriptor, "setQueue:", imp(&set_queue), "v@:@");
  add_method(g_descriptor, "setDispatchQueue:", imp(&set_dispatch_queue), "v@:@");
  add_method(g_descriptor, "setTerminationHandler:", imp(&set_termination), "v@:@?");

  g_display = define_class("CGVirtualDisplay", "NSObject", [](objc_class* c) { return new VirtualDisplay(c); });
  add_method(g_display, "initWithDescriptor:", imp(&display_init), "@@:@");
  add_method(g_display, "applySettings:", imp(&display_apply), "c@:@");
  add_method(g_display, "displayID", imp(&display_id), "I@:");
  add_method(g_display, "dealloc", imp(&display_dealloc), "v@:");

  g_settings = define_class("CGVirtualDisplaySettings", "NSObject", [](objc_class* c) { return new Settings(c); });
  add_method(g_settings, "setHiDPI:", imp(&settings_set_hidpi), "v@:I");
  add_method(g_settings, "setModes:", imp(&settings_set_modes), "v@:@");
  add_method(g_settings, "hiDPI", imp(&settings_hidpi), "I@:");
  add_method(g_settings, "modes", imp(&settings_modes), "@@:");

  g_mode = define_class("CGVirtualDisplayMode", "NSObject", [](objc_class* c) { return new VirtualMode(c); });
  add_method(g_mode, "initWithWidth:height:refreshRate:", imp(&mode_init), "@@:IId");
  add_method(g_mode, "width", imp(&mode_width), "I@:");
  add_method(g_mode, "height", imp(&mode_height), "I@:");
  add_method(g_mode, "refreshRate", imp(&mode_refresh), "d@:");

  for (objc_class* c : {g_descriptor, g_display, g_settings, g_mode}) {
    c->main_thread_only.store(true);
    // The isa of a class is its metaclass, so messages to the class itself, such as alloc, are
    // covered as well as those to instances.
    c->isa->main_thread_only.store(true);
  }
}

}  // namespace macsim::detail

namespace macsim {

// Ends a display from the system's side while the program may still hold its object. That object
// keeps its id, but a later applySettings: finds no entry and returns NO. Unknown, physical and
// lingering displays give false and no event.
bool terminate_virtual_display(std::uint32_t id) {
  detail::HeldBlock block;
  objc_object* queue = nullptr;
  {
    detail::Leftovers out;
    detail::World& w = detail::world();
    std::lock_guard lock(w.lock);
    detail::SimDisplay* d = detail::find_locked(w, id);
    if (!d || !d->is_virtual || d->lingering) return false;
    // Handler and queue are taken out before the entry is removed, because both are needed after
    // the lock is dropped.
    block = std::move(d->termination);
    queue = std::exchange(d->queue, nullptr);
    detail::remove_locked(w, id, out);
  }
  detail::trace("event", "virtual display terminated", {{"display", id}, {"handler", static_cast<bool>(block)}});
  if (block) {
    // Copies of the lambda share one block through this pointer, whether or not HeldBlock itself
    // can be copied.
    auto shared = std::make_shared<detail::HeldBlock>(std::move(block));
    auto run = [shared] {
      shared->call(static_cast<::id>(nullptr), static_cast<::id>(nullptr));
      // Lets go of the block as soon as it has run, on the queue it ran on, rather than when the
      // last copy of the lambda goes.
      shared->reset();
    };
    if (queue) {
      detail::post_to_queue(queue, run);
    } else {
      detail::post_to_queue(dispatch_get_main_queue(), run);
    }
  }
  // Gives up the reference display_init took. It comes after posting so that the queue is still
  // valid there.
  if (queue) detail::release(queue);
  return true;
}

}  // namespace macsim
