/*
 * Makes a virtual display through private CoreGraphics classes, waits until macOS lists it as
 * online, picks its mode, and takes it away again. Creation first plans the sizes, checks the
 * screen capture permission and verifies the private classes by reflection, and only then sends
 * them messages on the main thread. A refusal by the window server, or a display slow to come
 * online, leads to one waking of the displays and another try or wait. Release drops the object
 * and waits for the display to leave the online list. A shared flag records that macOS removed the
 * display by itself.
 */
#include "macos_host/apple/virtual_display.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/utf8.hpp"
#include "macos_host/apple/ffi.hpp"
#include "macos_host/apple/power.hpp"
#include "macos_host/lines.hpp"
#include "macsim/core_graphics.hpp"

namespace macos_host::apple::virtual_display {
namespace {

using namespace std::chrono_literals;

// Both ways through create wait about 4.5 s at most for the display list: 3 s and then 1.5 s
// without a refusal, or up to 1.5 s for an earlier display and then 3 s after one.
constexpr auto kOnlineWait = 3s;
constexpr auto kWokenWait = 1500ms;
constexpr auto kEarlierDisplaysWait = 1500ms;
constexpr auto kReleaseWait = 3s;
constexpr auto kPollStep = 20ms;
constexpr std::uint32_t kMaxOnline = 64;
// Also a marker: create searches the error text for these words to decide on a second try, so
// new_display has to keep them in its message.
constexpr const char* kRefused = "the window server refused the display";
constexpr const char* kWakeReason = "KIVORA is adding a display";
constexpr const char* kNotGranted = "CGPreflightScreenCaptureAccess says the permission is not granted";

// The name goes into messages, so one that is not valid UTF-8 is replaced.
std::string selector_text(const char* name) { return base::utf8::is_valid(name) ? std::string(name) : "?"; }

std::string missing(Class cls, const char* selector) {
  return fmt::format("the private class {} does not answer {} on this macOS", class_getName(cls), selector_text(selector));
}

std::string another_signature(const char* selector, Class cls) {
  return fmt::format("the private method {} of {} has another signature on this macOS", selector_text(selector),
                     class_getName(cls));
}

// An encoding without its leading type qualifiers.
std::string_view unqualified(std::string_view encoding) {
  while (!encoding.empty() && std::strchr("rnNoORV", encoding.front())) encoding.remove_prefix(1);
  // Qualifiers such as const do not change how a value is passed: "rI" and "I" both come out as
  // "I".
  return encoding;
}

// Takes over a string the Objective-C runtime allocated with malloc: copies it, then frees it.
// None when the runtime had nothing to give.
std::optional<std::string> owned_text(char* malloced) {
  if (!malloced) return std::nullopt;
  std::string s(malloced);
  std::free(malloced);
  return s;
}

// The lookup includes superclasses, so an inherited method counts as answered.
bool answers(Class cls, const char* selector) { return class_getInstanceMethod(cls, sel_registerName(selector)) != nullptr; }

base::Result<void, std::string> require(Class cls, std::initializer_list<const char*> selectors) {
  for (const char* s : selectors)
    if (!answers(cls, s)) return base::Err{missing(cls, s)};
  return base::ok;
}

// Compares the parameter types the runtime reports with those the calls here pass. A message is
// sent with the caller's idea of the types, so a method that takes another width would read wrong
// values without an error.
base::Result<void, std::string> require_arguments(Class cls, const char* selector,
                                                  std::initializer_list<std::string_view> expected) {
  Method m = class_getInstanceMethod(cls, sel_registerName(selector));
  if (!m) return base::Err{missing(cls, selector)};
  // The runtime counts the hidden self and selector arguments too. For {"I", "I", "d"} it must
  // report 5, and the declared ones sit at indices 2, 3 and 4.
  if (method_getNumberOfArguments(m) != expected.size() + 2) return base::Err{another_signature(selector, cls)};
  unsigned int index = 2;
  for (std::string_view want : expected) {
    const auto got = owned_text(method_copyArgumentType(m, index++));
    if (!got || unqualified(*got) != want) return base::Err{another_signature(selector, cls)};
  }
  return base::ok;
}

base::Result<void, std::string> require_return(Class cls, const char* selector, std::string_view expected) {
  Method m = class_getInstanceMethod(cls, sel_registerName(selector));
  if (!m) return base::Err{missing(cls, selector)};
  const auto got = owned_text(method_copyReturnType(m));
  if (!got || unqualified(*got) != expected) return base::Err{another_signature(selector, cls)};
  return base::ok;
}

// ---- the window server ----

std::vector<CGDirectDisplayID> online_list() {
  CGDirectDisplayID ids[kMaxOnline];
  std::uint32_t count = 0;
  // A failed query looks like an empty list: wait_until goes on polling, while release takes the
  // display as gone.
  if (CGGetOnlineDisplayList(kMaxOnline, ids, &count) != kCGErrorSuccess) return {};
  // Entries past the count are uninitialised, and the count is capped so that the range stays
  // inside the array.
  return {ids, ids + std::min(count, kMaxOnline)};
}

bool listed(std::uint32_t display_id) {
  for (CGDirectDisplayID id : online_list())
    if (id == display_id) return true;
  return false;
}

// Looks before it tests the deadline, so the list is read at least once, and once more after the
// last sleep. Blocks the calling thread.
bool wait_until(std::chrono::nanoseconds limit, std::uint32_t display_id) {
  const auto deadline = ffi::now() + limit;
  for (;;) {
    if (listed(display_id)) return true;
    if (ffi::now() >= deadline) return false;
    ffi::sleep_for(kPollStep);
  }
}

// Matches by vendor and product number, which new_display gives to each display it makes. The
// serial is not compared, so a display made under another name counts too.
bool earlier_display_listed() {
  for (CGDirectDisplayID id : online_list())
    if (CGDisplayVendorNumber(id) == kVendorId && CGDisplayModelNumber(id) == kProductId) return true;
  return false;
}

// Too large a value becomes 0 instead of wrapping into a plausible size: 2^32 + 1920 gives 0, not
// 1920.
std::uint32_t to_u32(std::size_t v) { return v > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(v); }

// The change made, none when the current mode already fits, or why not.
base::Result<std::optional<std::string>, std::string> select_default_mode(std::uint32_t display_id,
                                                                          const DisplayPlan& plan) {
  // A display without a current mode is no error; the search below then picks one.
  if (CGDisplayModeRef current = CGDisplayCopyDisplayMode(display_id)) {
    const std::uint32_t w = to_u32(CGDisplayModeGetWidth(current));
    const std::uint32_t h = to_u32(CGDisplayModeGetHeight(current));
    const std::uint32_t pw = to_u32(CGDisplayModeGetPixelWidth(current));
    CGDisplayModeRelease(current);
    // A current mode of any planned size is kept, not just the first one. At scale 2, 1920x1080
    // fits when it is 3840 pixels wide; the same size with 1920 pixels does not.
    for (const auto& m : plan.modes)
      if (m.width == w && m.height == h && pw == m.width * plan.scale) return std::optional<std::string>();
  }
  // Without this option CoreGraphics leaves modes out of the list that share a size with another
  // one, the scaled high-resolution ones among them.
  const auto options = ffi::dictionary({{kCGDisplayShowDuplicateLowResolutionModes, kCFBooleanTrue}});
  const auto all = ffi::Owned<CFArrayRef>::adopt(CGDisplayCopyAllDisplayModes(display_id, options.get()));
  if (!all) return base::Err{std::string("CoreGraphics lists no modes for the display")};
  const auto& target = plan.modes.front();
  // Borrowed from the array, which therefore has to outlive the configuration calls below; it is
  // not released here.
  CGDisplayModeRef chosen = nullptr;
  for (CFIndex i = 0; i < CFArrayGetCount(all.get()) && !chosen; ++i) {
    auto mode = static_cast<CGDisplayModeRef>(const_cast<void*>(CFArrayGetValueAtIndex(all.get(), i)));
    // Size and pixel size must both match, because 1920x1080 can be listed once with 1920x1080
    // pixels and once with 3840x2160.
    if (to_u32(CGDisplayModeGetWidth(mode)) == target.width && to_u32(CGDisplayModeGetHeight(mode)) == target.height &&
        to_u32(CGDisplayModeGetPixelWidth(mode)) == plan.panel.width &&
        to_u32(CGDisplayModeGetPixelHeight(mode)) == plan.panel.height)
      chosen = mode;
  }
  if (!chosen)
    return base::Err{fmt::format("macOS does not list a {}x{} mode with {}x{} pixels; leaving its choice", target.width,
                                 target.height, plan.panel.width, plan.panel.height)};
  CGDisplayConfigRef config = nullptr;
  if (const CGError e = CGBeginDisplayConfiguration(&config); e != kCGErrorSuccess)
    return base::Err{fmt::format("CGBeginDisplayConfiguration failed ({})", e)};
  if (const CGError e = CGConfigureDisplayWithDisplayMode(config, display_id, chosen, nullptr); e != kCGErrorSuccess) {
    // A configuration that was begun has to be completed or cancelled, so this way out cancels it.
    CGCancelDisplayConfiguration(config);
    return base::Err{fmt::format("CGConfigureDisplayWithDisplayMode failed ({})", e)};
  }
  // The choice lasts for the login session and is not saved as a permanent setting.
  if (const CGError e = CGCompleteDisplayConfiguration(config, kCGConfigureForSession); e != kCGErrorSuccess)
    return base::Err{fmt::format("CGCompleteDisplayConfiguration failed ({})", e)};
  return std::optional<std::string>(fmt::format("{}x{} ({}x{} pixels)", target.width, target.height, plan.panel.width,
                                                plan.panel.height));
}

// ---- making the display (on the main thread) ----

struct Made {
  main_thread::MainThreadObject display;
  // Not 0 in a result from new_display, which treats 0 as a failure.
  std::uint32_t id = 0;
};

// Runs on the main thread, by way of run_new_display. The descriptor has to be complete before the
// display is made from it, and the modes are applied to the finished display. The local owners
// release what was made so far on an early return, so a failure at a later step takes the new
// display away again.
base::Result<Made, std::string> new_display(const PrivateApi& api, const std::string& name, const DisplayPlan& plan,
                                            std::uint32_t serial, const std::shared_ptr<std::atomic<bool>>& removed) {
  const ffi::Object descriptor = ffi::Object::adopt(ffi::send<id>(api.descriptor, "new"));
  if (!descriptor) return base::Err{fmt::format("{} returned nil", "[CGVirtualDisplayDescriptor new]")};
  // The block holds its own reference to the flag, so a late call from macOS still finds it alive
  // after the VirtualDisplay is gone.
  const ffi::Block<id, id> on_terminated([removed](id, id) {
    removed->store(true);
    lines::write("virtual display: macOS removed the display");
  });
  const auto name_object = ffi::string(name);
  const id d = descriptor.get();
  ffi::send<void>(d, "setName:", ffi::as_id(name_object.get()));
  ffi::send<void>(d, "setMaxPixelsWide:", plan.max_pixels.width);
  ffi::send<void>(d, "setMaxPixelsHigh:", plan.max_pixels.height);
  ffi::send<void>(d, "setSizeInMillimeters:", CGSize{plan.size_mm.width_mm, plan.size_mm.height_mm});
  // These two numbers are what earlier_display_listed looks for, so both places have to use the
  // same constants.
  ffi::send<void>(d, "setVendorID:", kVendorId);
  ffi::send<void>(d, "setProductID:", kProductId);
  ffi::send<void>(d, "setSerialNum:", serial);
  // The setter's name differs between systems; look_up has made sure that the one chosen here
  // exists.
  ffi::send<void>(d, api.set_queue ? "setQueue:" : "setDispatchQueue:", ffi::as_id(dispatch_get_main_queue()));
  // On a system without this setter the flag stays false, even if macOS removes the display.
  if (api.termination_handler) ffi::send<void>(d, "setTerminationHandler:", on_terminated.get());

  // The init call consumes the reference from alloc and returns one of its own, which is adopted
  // here. A nil result is the refusal that create answers with a second try.
  ffi::Object display = ffi::Object::adopt(ffi::send<id>(ffi::send<id>(api.display, "alloc"), "initWithDescriptor:", d));
  if (!display) return base::Err{fmt::format("[CGVirtualDisplay initWithDescriptor:] returned nil ({})", kRefused)};
  const std::uint32_t display_id = ffi::send<std::uint32_t>(display.get(), "displayID");
  if (display_id == 0) return base::Err{std::string("the new display has no display id")};

  // Keeps the mode objects alive until the array below has retained them; the plain pointers in
  // items own nothing.
  std::vector<ffi::Object> modes;
  for (const auto& m : plan.modes) {
    ffi::Object mode = ffi::Object::adopt(ffi::send<id>(ffi::send<id>(api.mode, "alloc"),
                                                        "initWithWidth:height:refreshRate:", m.width, m.height,
                                                        plan.refresh_hz));
    if (!mode) return base::Err{fmt::format("{} returned nil", "[CGVirtualDisplayMode initWithWidth:...]")};
    modes.push_back(std::move(mode));
  }
  std::vector<const void*> items;
  for (const auto& m : modes) items.push_back(m.get());
  const auto array = ffi::Owned<CFArrayRef>::adopt(
      CFArrayCreate(kCFAllocatorDefault, items.data(), static_cast<CFIndex>(items.size()), &kCFTypeArrayCallBacks));
  const ffi::Object settings = ffi::Object::adopt(ffi::send<id>(api.settings, "new"));
  if (!settings) return base::Err{fmt::format("{} returned nil", "[CGVirtualDisplaySettings new]")};
  ffi::send<void>(settings.get(), "setHiDPI:", static_cast<std::uint32_t>(plan.hidpi ? 1 : 0));
  ffi::send<void>(settings.get(), "setModes:", ffi::as_id(array.get()));
  // This message lacks the refusal marker, so create reports it at once without waking the
  // displays or trying again.
  if (!ffi::send<BOOL>(display.get(), "applySettings:", settings.get()))
    return base::Err{fmt::format("applySettings: refused the resolution list (largest framebuffer {}x{})",
                                 plan.max_pixels.width, plan.max_pixels.height)};
  // The wrapper takes the object along so that its later release can also happen on the main
  // thread.
  return Made{main_thread::MainThreadObject(std::move(display)), display_id};
}

base::Result<Made, std::string> run_new_display(const PrivateApi& api, const std::string& name, const DisplayPlan& plan,
                                                std::uint32_t serial, const std::shared_ptr<std::atomic<bool>>& removed) {
  // Two layers of result: the outer one fails when the code on the main thread panicked, the inner
  // one is new_display's own. Both end up as a plain error text.
  auto outcome = main_thread::on_main([&] { return new_display(api, name, plan, serial, removed); });
  if (!outcome)
    return base::Err{"creating the display panicked: " + outcome.error().message.value_or("no message")};
  return std::move(outcome).value();
}

// After a refusal: wake the displays and give an earlier display of ours,
// released while they slept, a moment to go.
std::optional<IOPMAssertionID> handle_refusal() {
  lines::write(
      "virtual display: the window server refused the display; waking the displays (a display released while they "
      "slept stays until they wake) and trying again");
  // Handed to the caller, who has to keep it through the second try and then release it. Empty
  // when waking failed, which is logged and does not stop the retry.
  std::optional<IOPMAssertionID> woken;
  if (auto wake = power::wake_displays(kWakeReason)) {
    woken = *wake;
  } else {
    lines::writef("virtual display: {}", wake.error());
  }
  // Polling ends as soon as no earlier display is listed. Running out of time writes a line and
  // lets the second try go ahead anyway.
  const auto deadline = ffi::now() + kEarlierDisplaysWait;
  while (earlier_display_listed()) {
    if (ffi::now() >= deadline) {
      lines::writef("virtual display: an earlier Sidewell display is still online after {} ms",
                    std::chrono::milliseconds(kEarlierDisplaysWait).count());
      break;
    }
    ffi::sleep_for(kPollStep);
  }
  return woken;
}

}  // namespace

// Checks classes, methods and signatures before a message is sent to them, since an unknown
// selector would raise an Objective-C exception. The first mismatch ends the lookup with its text.
base::Result<PrivateApi, std::string> PrivateApi::look_up() {
  PrivateApi api;
  for (auto [field, name] : {std::pair{&api.descriptor, "CGVirtualDisplayDescriptor"},
                             std::pair{&api.display, "CGVirtualDisplay"},
                             std::pair{&api.settings, "CGVirtualDisplaySettings"},
                             std::pair{&api.mode, "CGVirtualDisplayMode"}}) {
    *field = objc_getClass(name);
    if (!*field)
      return base::Err{fmt::format(
          "the private class {} is missing (macOS 11 or later is needed; a newer macOS may have removed it)", name)};
  }
  SW_TRY_VOID(require(api.descriptor, {"setName:", "setMaxPixelsWide:", "setMaxPixelsHigh:", "setSizeInMillimeters:",
                                       "setVendorID:", "setProductID:", "setSerialNum:"}));
  // setQueue: is preferred when both setters exist, and one of the two is required.
  if (answers(api.descriptor, "setQueue:")) {
    api.set_queue = true;
  } else if (!answers(api.descriptor, "setDispatchQueue:")) {
    return base::Err{missing(api.descriptor, "setQueue:")};
  }
  SW_TRY_VOID(require(api.display, {"initWithDescriptor:", "applySettings:", "displayID"}));
  SW_TRY_VOID(require(api.settings, {"setHiDPI:", "setModes:"}));
  SW_TRY_VOID(require(api.mode, {"initWithWidth:height:refreshRate:"}));
  SW_TRY_VOID(require_arguments(api.mode, "initWithWidth:height:refreshRate:", {"I", "I", "d"}));
  for (const char* setter : {"setMaxPixelsWide:", "setMaxPixelsHigh:", "setVendorID:", "setProductID:", "setSerialNum:"})
    SW_TRY_VOID(require_arguments(api.descriptor, setter, {"I"}));
  SW_TRY_VOID(require_arguments(api.settings, "setHiDPI:", {"I"}));
  // The id is read as a 32-bit unsigned value, so another return type has to be refused here.
  SW_TRY_VOID(require_return(api.display, "displayID", "I"));
  // Optional: a missing handler does not fail the lookup, it just leaves removals unreported.
  api.termination_handler = answers(api.descriptor, "setTerminationHandler:");
  return api;
}

// The 32-bit FNV-1a hash of the name's bytes, so the same name gives the same serial on each run.
// "a" gives 0xE40C292C. Unsigned arithmetic wraps by design, and a hash of 0 becomes 1, so the
// serial is not 0.
std::uint32_t serial_number(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash == 0 ? 1 : hash;
}

base::Result<VirtualDisplay, VirtualDisplayError> VirtualDisplay::create(std::uint32_t width, std::uint32_t height,
                                                                         std::uint32_t refresh_mhz, std::string name) {
  auto plan = virtual_display_plan::plan(width, height, refresh_mhz);
  if (!plan) return base::Err{std::move(plan).error()};
  // The preflight does not prompt; the request below may. Its answer is not waited for: this call
  // fails at once, and a later create sees the permission if it was granted.
  if (!CGPreflightScreenCaptureAccess()) {
    CGRequestScreenCaptureAccess();
    return base::Err{VirtualDisplayError::capture_not_allowed(kNotGranted)};
  }
  auto api = PrivateApi::look_up();
  if (!api) return base::Err{VirtualDisplayError::unsupported(std::move(api).error())};
  auto removed = std::make_shared<std::atomic<bool>>(false);
  const std::uint32_t serial = serial_number(name);

  auto made = run_new_display(*api, name, *plan, serial, removed);
  bool retried = false;
  // Just a refusal earns a second try, and just one. Other errors would meet the same conditions
  // again.
  if (!made && made.error().find(kRefused) != std::string::npos) {
    const std::optional<IOPMAssertionID> woken = handle_refusal();
    made = run_new_display(*api, name, *plan, serial, removed);
    // Released after the second try, whatever its outcome, so that the displays stay awake during
    // it.
    if (woken) IOPMAssertionRelease(*woken);
    retried = true;
  }
  if (!made) return base::Err{VirtualDisplayError::failed(std::move(made).error())};

  const std::uint32_t display_id = made->id;
  VirtualDisplay display(std::move(name), std::move(*plan), std::move(removed), std::move(made->display), display_id);
  bool online = wait_until(kOnlineWait, display_id);
  // After a refusal the displays have already been woken, so waking them again is skipped and the
  // first wait decides.
  if (!online && !retried) {
    lines::writef(
        "virtual display {}: not online yet; waking the displays (an earlier display released while they slept stays "
        "until they wake)",
        display_id);
    auto wake = power::wake_displays(kWakeReason);
    if (!wake) lines::writef("virtual display: {}", wake.error());
    online = wait_until(kWokenWait, display_id);
    // Held until the wait is over; released earlier, the displays could fall asleep again before
    // the new one comes online.
    if (wake) IOPMAssertionRelease(*wake);
  }
  if (!online)
    return base::Err{VirtualDisplayError::failed(fmt::format("display {} did not come online within {} s", display_id,
                                                             std::chrono::seconds(kOnlineWait).count()))};

  const DisplayPlan& p = display.plan();
  // A failed choice of mode is logged and the display is used with what macOS picked. An empty
  // success means the current mode already fitted, and nothing is written.
  if (auto mode = select_default_mode(display_id, p); !mode) {
    lines::writef("virtual display {}: {}", display_id, mode.error());
  } else if (*mode) {
    lines::writef("virtual display {}: selected {}", display_id, **mode);
  }
  lines::writef("virtual display {}: \"{}\" {}x{} pixels, looks like {}x{}{}, {:.2f} Hz, {:.0f}x{:.0f} mm", display_id,
                display.name(), p.panel.width, p.panel.height, p.modes.front().width, p.modes.front().height,
                p.hidpi ? " (Retina)" : "", p.refresh_hz, p.size_mm.width_mm, p.size_mm.height_mm);
  return display;
}

VirtualDisplay& VirtualDisplay::operator=(VirtualDisplay&& other) noexcept {
  // Without this test, assigning an object to itself would release its own display.
  if (this != &other) {
    // Comes first because it needs the old id to wait for the old display, and may block for up to
    // about 3 s.
    release();
    name_ = std::move(other.name_);
    plan_ = std::move(other.plan_);
    removed_ = std::move(other.removed_);
    object_ = std::move(other.object_);
    // The source keeps its id, but its object is now empty, so releasing it later does nothing.
    id_ = other.id_;
  }
  return *this;
}

void VirtualDisplay::release() {
  if (!object_) return;
  // Moved out before the release, so a second call finds nothing and returns at once.
  std::unique_ptr<main_thread::MainThreadObject> object = std::move(object_);
  if (!object->release()) lines::writef("virtual display {}: releasing it panicked", id_);
  // Leaving the online list takes a moment, and longer while the displays sleep. The limit keeps
  // the caller from hanging; after it a line is written and the display is left to macOS.
  const auto deadline = ffi::now() + kReleaseWait;
  while (listed(id_)) {
    if (ffi::now() >= deadline) {
      lines::writef("virtual display {}: still online {} s after it was released", id_,
                    std::chrono::seconds(kReleaseWait).count());
      return;
    }
    ffi::sleep_for(kPollStep);
  }
}

}  // namespace macos_host::apple::virtual_display
