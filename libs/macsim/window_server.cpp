// CoreGraphics: displays, modes, configuration transactions, permissions.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "macsim/application_services.hpp"
#include "macsim/core_graphics.hpp"
#include "macsim/detail/classes.hpp"
#include "macsim/detail/clock.hpp"
#include "macsim/detail/foundation.hpp"
#include "macsim/detail/world.hpp"

namespace macsim::detail {
namespace {

// Carries its own copy of the mode, so it stays valid and unchanged when applySettings: replaces
// the display's list.
struct ModeObject : objc_object {
  ModeObject(objc_class* c, Mode m) : objc_object(c), mode(m) {}
  Mode mode;
};

// An open transaction. Changes are only collected here, in call order, and touch no display until
// CGCompleteDisplayConfiguration. The destructor drops the reference taken on each mode, so
// completing and cancelling need only release the object.
struct ConfigObject : objc_object {
  explicit ConfigObject(objc_class* c) : objc_object(c) {}
  ~ConfigObject() override {
    for (auto& [id, mode] : changes) release(mode);
  }
  std::vector<std::pair<CGDirectDisplayID, ModeObject*>> changes;
};

objc_class* g_mode_class = nullptr;
objc_class* g_config_class = nullptr;
// Built without its string class, which define_window_server_classes fills in later.
StaticString g_duplicates_key("kCGDisplayShowDuplicateLowResolutionModes");

// A null or an object of another class is treated as a programming error and aborts, naming the
// function called.
ModeObject* mode_of(CGDisplayModeRef m, const char* who) {
  if (!m) {
    std::fprintf(stderr, "macsim: %s: NULL mode\n", who);
    std::abort();
  }
  objc_object* o = object(m);
  if (!is_kind_of(o, g_mode_class)) {
    std::fprintf(stderr, "macsim: %s: not a display mode\n", who);
    std::abort();
  }
  return static_cast<ModeObject*>(o);
}

// Gentler than mode_of: a wrong or null reference gives null, which the callers turn into
// kCGErrorIllegalArgument.
ConfigObject* config_of(CGDisplayConfigRef c) {
  objc_object* o = object(c);
  return o && is_kind_of(o, g_config_class) ? static_cast<ConfigObject*>(o) : nullptr;
}

nlohmann::json mode_json(const Mode& m) {
  return {{"width", m.width}, {"height", m.height}, {"pixel_width", m.pixel_width},
          {"pixel_height", m.pixel_height}, {"refresh_hz", m.refresh_hz}};
}

// The display, if the window server shows it now.
SimDisplay* listed_locked(World& w, CGDirectDisplayID id) {
  // The caller must hold the world lock, and keep it for as long as it uses the pointer.
  SimDisplay* d = find_locked(w, id);
  return d && online_locked(w, *d, sim_now_ns()) ? d : nullptr;
}

bool granted_locked(const World& w) {
  switch (w.control.screen_recording) {
    case ScreenRecording::kGranted:
      return true;
    case ScreenRecording::kDenied:
      return false;
    case ScreenRecording::kUntilRequested:
      // False until CGRequestScreenCaptureAccess has been called once, and true from then on while
      // this rule is in force.
      return w.capture_requested;
  }
  return false;
}

}  // namespace

// The classes get no methods, since their objects are reached through the C functions below, which
// create them with new.
void define_window_server_classes() {
  g_mode_class = define_class("CGDisplayMode", "NSObject");
  g_config_class = define_class("CGDisplayConfig", "NSObject");
  g_duplicates_key.isa = string_class();
}

// Takes the lock itself. Code that already holds it uses granted_locked.
bool screen_recording_granted() {
  World& w = world();
  std::lock_guard lock(w.lock);
  return granted_locked(w);
}

}  // namespace macsim::detail

using namespace macsim::detail;

extern "C" {

// Only the address is taken here, so this works before the string's class has been set.
const CFStringRef kCGDisplayShowDuplicateLowResolutionModes = ref<CFStringRef>(&g_duplicates_key);

CGDirectDisplayID CGMainDisplayID(void) {
  World& w = world();
  std::lock_guard lock(w.lock);
  trace("call", "CGMainDisplayID");
  // Picks the first physical display in list order, without asking whether it is online. With
  // virtual displays alone the result is 0.
  for (const SimDisplay& d : w.displays)
    if (!d.is_virtual) return d.id;
  return 0;
}

// With a buffer, counting stops at max_displays; with a null buffer the limit is ignored and all
// online displays are counted. For three online displays and a limit of 2, the buffer gets 2 ids
// and the count is 2, while a null buffer gives 3.
CGError CGGetOnlineDisplayList(std::uint32_t max_displays, CGDirectDisplayID* displays, std::uint32_t* count) {
  World& w = world();
  std::lock_guard lock(w.lock);
  // A forced error returns before the buffer or the count is written.
  if (w.control.online_list_error) return *w.control.online_list_error;
  const std::uint64_t now = sim_now_ns();
  std::uint32_t n = 0;
  for (const SimDisplay& d : w.displays) {
    if (!online_locked(w, d, now)) continue;
    if (displays) {
      if (n == max_displays) break;
      displays[n] = d.id;
    }
    ++n;
  }
  if (count) *count = n;
  return kCGErrorSuccess;
}

CGRect CGDisplayBounds(CGDirectDisplayID id) {
  World& w = world();
  std::lock_guard lock(w.lock);
  // Refreshes the layout before the position is read, so x and y match the current set of
  // displays.
  layout_locked(w);
  const SimDisplay* d = listed_locked(w, id);
  // A display that is not online, or has no modes yet, gives an empty rectangle at the origin.
  if (!d || d->modes.empty()) return CGRect{{0, 0}, {0, 0}};
  const Mode& m = d->modes[d->current.value_or(0)];
  // The size is the mode's width and height, not its pixel size: a HiDPI mode of 1920x1080 with
  // 3840x2160 pixels gives 1920x1080.
  return CGRect{{d->x, d->y}, {static_cast<double>(m.width), static_cast<double>(m.height)}};
}

// Derived from the bounds, so despite the name a HiDPI mode gives its width and not its pixel
// width. An offline display gives 0.
std::size_t CGDisplayPixelsWide(CGDirectDisplayID id) {
  const CGRect r = CGDisplayBounds(id);
  return static_cast<std::size_t>(r.size.width);
}

std::size_t CGDisplayPixelsHigh(CGDirectDisplayID id) {
  const CGRect r = CGDisplayBounds(id);
  return static_cast<std::size_t>(r.size.height);
}

std::uint32_t CGDisplayVendorNumber(CGDirectDisplayID id) {
  World& w = world();
  std::lock_guard lock(w.lock);
  const SimDisplay* d = listed_locked(w, id);
  // 0 stands for a display that is not online, as in the model and serial queries below.
  return d ? d->vendor : 0;
}

std::uint32_t CGDisplayModelNumber(CGDirectDisplayID id) {
  World& w = world();
  std::lock_guard lock(w.lock);
  const SimDisplay* d = listed_locked(w, id);
  return d ? d->model : 0;
}

std::uint32_t CGDisplaySerialNumber(CGDirectDisplayID id) {
  World& w = world();
  std::lock_guard lock(w.lock);
  const SimDisplay* d = listed_locked(w, id);
  return d ? d->serial : 0;
}

CFTypeID CGDisplayModeGetTypeID(void) {
  // The class pointer is null until the classes are defined, and this may be the first call made.
  ensure_classes();
  return g_mode_class->type_id;
}

CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID id) {
  World& w = world();
  Mode mode;
  {
    std::lock_guard lock(w.lock);
    const SimDisplay* d = listed_locked(w, id);
    if (!d || d->modes.empty() || w.control.no_current_mode.count(id)) return nullptr;
    // Copied under the lock, so the object can be created after it is dropped. If no mode has been
    // chosen, the first one counts as current.
    mode = d->modes[d->current.value_or(0)];
  }
  return ref<CGDisplayModeRef>(new ModeObject(g_mode_class, mode));
}

CFArrayRef CGDisplayCopyAllDisplayModes(CGDirectDisplayID id, CFDictionaryRef options) {
  bool duplicates = false;
  if (options) {
    const void* v = CFDictionaryGetValue(options, kCGDisplayShowDuplicateLowResolutionModes);
    // Only a CFBoolean with the value true turns duplicates on. Any other type, such as a CFNumber
    // of 1, counts as off.
    duplicates = v && CFGetTypeID(v) == CFBooleanGetTypeID() && CFBooleanGetValue(static_cast<CFBooleanRef>(v));
  }
  std::vector<Mode> modes;
  {
    World& w = world();
    std::lock_guard lock(w.lock);
    const SimDisplay* d = listed_locked(w, id);
    // Null means the display is not online or the control withholds mode lists. An online display
    // without modes gives an empty array instead.
    if (!d || !w.control.mode_lists) return nullptr;
    for (const Mode& m : d->modes)
      if (duplicates || !m.low_resolution_duplicate) modes.push_back(m);
  }
  trace("call", "CGDisplayCopyAllDisplayModes", {{"display", id}, {"duplicates", duplicates}});
  std::vector<const void*> items;
  for (const Mode& m : modes) items.push_back(new ModeObject(g_mode_class, m));
  CFArrayRef array = CFArrayCreate(nullptr, items.data(), static_cast<CFIndex>(items.size()), &kCFTypeArrayCallBacks);
  // The array retained each item through its callbacks, so dropping the creation reference leaves
  // it as the only owner.
  for (const void* o : items) CFRelease(o);
  return array;
}

std::size_t CGDisplayModeGetWidth(CGDisplayModeRef m) { return mode_of(m, "CGDisplayModeGetWidth")->mode.width; }
std::size_t CGDisplayModeGetHeight(CGDisplayModeRef m) { return mode_of(m, "CGDisplayModeGetHeight")->mode.height; }
std::size_t CGDisplayModeGetPixelWidth(CGDisplayModeRef m) {
  return mode_of(m, "CGDisplayModeGetPixelWidth")->mode.pixel_width;
}
std::size_t CGDisplayModeGetPixelHeight(CGDisplayModeRef m) {
  return mode_of(m, "CGDisplayModeGetPixelHeight")->mode.pixel_height;
}
double CGDisplayModeGetRefreshRate(CGDisplayModeRef m) {
  return mode_of(m, "CGDisplayModeGetRefreshRate")->mode.refresh_hz;
}

CGDisplayModeRef CGDisplayModeRetain(CGDisplayModeRef m) {
  // Null is allowed here and in the release below; any other object that is not a mode still
  // aborts in mode_of.
  if (m) retain(mode_of(m, "CGDisplayModeRetain"));
  return m;
}

void CGDisplayModeRelease(CGDisplayModeRef m) {
  if (m) release(mode_of(m, "CGDisplayModeRelease"));
}

CGError CGBeginDisplayConfiguration(CGDisplayConfigRef* config) {
  if (!config) return kCGErrorIllegalArgument;
  {
    World& w = world();
    std::lock_guard lock(w.lock);
    // On this path *config is left unwritten, so the caller has nothing to cancel.
    if (w.control.begin_configuration_error) {
      trace("call", "CGBeginDisplayConfiguration", {{"error", *w.control.begin_configuration_error}});
      return *w.control.begin_configuration_error;
    }
  }
  ensure_classes();
  *config = ref<CGDisplayConfigRef>(new ConfigObject(g_config_class));
  trace("call", "CGBeginDisplayConfiguration");
  return kCGErrorSuccess;
}

// Records a change without applying it. The display must be online now, but whether it offers the
// mode is checked only on completion, against the list as it is then.
CGError CGConfigureDisplayWithDisplayMode(CGDisplayConfigRef config, CGDirectDisplayID id, CGDisplayModeRef mode,
                                          CFDictionaryRef) {
  ConfigObject* c = config_of(config);
  if (!c || !mode) return kCGErrorIllegalArgument;
  ModeObject* m = mode_of(mode, "CGConfigureDisplayWithDisplayMode");
  nlohmann::json detail = {{"display", id}, {"mode", mode_json(m->mode)}};
  {
    World& w = world();
    std::lock_guard lock(w.lock);
    if (w.control.configure_error) {
      detail["error"] = *w.control.configure_error;
      trace("call", "CGConfigureDisplayWithDisplayMode", detail);
      return *w.control.configure_error;
    }
    if (!listed_locked(w, id)) return kCGErrorIllegalArgument;
  }
  trace("call", "CGConfigureDisplayWithDisplayMode", detail);
  // Retained so that the caller may release the mode before completing the transaction.
  c->changes.emplace_back(id, static_cast<ModeObject*>(retain(m)));
  return kCGErrorSuccess;
}

CGError CGCancelDisplayConfiguration(CGDisplayConfigRef config) {
  ConfigObject* c = config_of(config);
  if (!c) return kCGErrorIllegalArgument;
  trace("call", "CGCancelDisplayConfiguration");
  // Drops the recorded changes with the object. The caller must not use the reference again.
  release(c);
  return kCGErrorSuccess;
}

CGError CGCompleteDisplayConfiguration(CGDisplayConfigRef config, CGConfigureOption option) {
  ConfigObject* c = config_of(config);
  if (!c) return kCGErrorIllegalArgument;
  CGError result = kCGErrorSuccess;
  nlohmann::json applied = nlohmann::json::array();
  {
    World& w = world();
    std::lock_guard lock(w.lock);
    if (w.control.complete_configuration_error) {
      result = *w.control.complete_configuration_error;
    } else {
      // Changes run in the order they were recorded, so a later one for the same display wins. The
      // first that fails ends the loop, and "applied" lists those made before it.
      for (const auto& [id, m] : c->changes) {
        SimDisplay* d = listed_locked(w, id);
        if (!d) {
          result = kCGErrorIllegalArgument;
          break;
        }
        // Compared by value, because the mode object holds a copy and the display's list may have
        // been rebuilt since it was made.
        auto it = std::find(d->modes.begin(), d->modes.end(), m->mode);
        if (it == d->modes.end()) {
          result = kCGErrorIllegalArgument;
          break;
        }
        d->current = static_cast<std::size_t>(it - d->modes.begin());
        ++d->generation;
        applied.push_back({{"display", id}, {"mode", mode_json(m->mode)}});
      }
      // A new mode can change a display's size, so the layout is worked out again under the same
      // lock.
      layout_locked(w);
    }
  }
  nlohmann::json detail = {{"option", option}, {"applied", applied}};
  if (result != kCGErrorSuccess) detail["error"] = result;
  trace("call", "CGCompleteDisplayConfiguration", detail);
  // Once the reference has been accepted, the transaction ends here whatever the result. After an
  // error the caller must not cancel it as well.
  release(c);
  return result;
}

bool CGPreflightScreenCaptureAccess(void) {
  // Only reads the state. Unlike a request, it does not set capture_requested, so asking does not
  // change later answers.
  const bool granted = screen_recording_granted();
  trace("call", "CGPreflightScreenCaptureAccess", {{"granted", granted}});
  return granted;
}

bool CGRequestScreenCaptureAccess(void) {
  World& w = world();
  bool granted;
  {
    std::lock_guard lock(w.lock);
    ++w.capture_requests;
    // Set before the check below, so under kUntilRequested this very call already returns true.
    w.capture_requested = true;
    granted = granted_locked(w);
  }
  trace("call", "CGRequestScreenCaptureAccess", {{"granted", granted}});
  return granted;
}

Boolean AXIsProcessTrusted(void) {
  World& w = world();
  std::lock_guard lock(w.lock);
  return w.control.accessibility ? 1 : 0;
}

}  // extern "C"
