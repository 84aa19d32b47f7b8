// ScreenCaptureKit's listing of shareable content.

#include "macsim/detail/classes.hpp"
#include "macsim/detail/clock.hpp"
#include "macsim/detail/dispatch.hpp"
#include "macsim/detail/foundation.hpp"
#include "macsim/detail/world.hpp"

namespace macsim::detail {
namespace {

struct ScDisplay : objc_object {
  ScDisplay(objc_class* c, std::uint32_t i, std::int64_t w, std::int64_t h) : objc_object(c), id(i), width(w), height(h) {}
  std::uint32_t id;
  std::int64_t width, height;  // points
};

struct Content : objc_object {
  Content(objc_class* c, Array* d) : objc_object(c), displays(d) {}
  ~Content() override { release(displays); }
  Array* displays;
};

objc_class* g_content_class = nullptr;
objc_class* g_display_class = nullptr;

constexpr const char* kStreamErrorDomain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
constexpr const char* kCompletion = "v@?@@";

// ScreenCaptureKit answers on a thread of its own.
SerialWorker& answer_thread() {
  static SerialWorker* w = new SerialWorker("sim-screencapture");
  return *w;
}

// What a listing answers now: (content, error), each owned or null.
std::pair<objc_object*, objc_object*> answer_now() {
  if (!screen_recording_granted())
    return {nullptr, make_error(kStreamErrorDomain, -3801, "the user declined screen capture for this app")};
  World& w = world();
  std::vector<objc_object*> listed;
  {
    std::lock_guard lock(w.lock);
    const ListingControl l = w.control.listing;
    if (l.answer == ListingAnswer::kError) return {nullptr, make_error(l.error_domain, l.error_code, l.error_description)};
    if (l.answer == ListingAnswer::kNeither) return {nullptr, nullptr};
    layout_locked(w);
    const std::uint64_t now = sim_now_ns();
    for (const SimDisplay& d : w.displays) {
      if (!online_locked(w, d, now) || d.modes.empty()) continue;
      const Mode& m = d.modes[d.current.value_or(0)];
      listed.push_back(new ScDisplay(g_display_class, d.id, m.width, m.height));
    }
  }
  Array* array = make_array(listed);
  for (objc_object* o : listed) release(o);
  return {new Content(g_content_class, array), nullptr};
}

void answer(HeldBlock block) {
  answer_thread().post([block = std::make_shared<HeldBlock>(std::move(block))] {
    auto [content, error] = answer_now();
    const nlohmann::json detail = {
        {"displays", content ? static_cast<Content*>(content)->displays->items.size() : 0},
        {"error", error ? static_cast<Error*>(error)->code : 0}};
    block->call(static_cast<id>(content), static_cast<id>(error));
    block->reset();
    if (content) release(content);
    if (error) release(error);
    // Traced once the answer and the block are released, so a test that
    // waits for it finds nothing of the listing left.
    trace("event", "shareable content answered", detail);
  });
}

void get_shareable_content(id, SEL, BOOL exclude_desktop, BOOL on_screen_only, void* completion) {
  trace("call", "getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:completionHandler:",
        {{"exclude_desktop", exclude_desktop != 0}, {"on_screen_only", on_screen_only != 0}});
  HeldBlock block(completion, kCompletion, "getShareableContent...completionHandler:");
  if (!block) return;
  World& w = world();
  bool held = false;
  {
    std::lock_guard lock(w.lock);
    if (w.control.listing.answer == ListingAnswer::kHold) {
      w.held_listings.push_back(std::move(block));
      held = true;
    }
  }
  if (held) {
    trace("event", "listing held");
    return;
  }
  answer(std::move(block));
}

id content_displays(id self, SEL) { return static_cast<Content*>(self)->displays; }
std::uint32_t display_id(id self, SEL) { return static_cast<ScDisplay*>(self)->id; }
long display_width(id self, SEL) { return static_cast<ScDisplay*>(self)->width; }
long display_height(id self, SEL) { return static_cast<ScDisplay*>(self)->height; }

}  // namespace

void define_screen_capture_classes() {
  g_content_class = define_class("SCShareableContent", "NSObject");
  add_class_method(g_content_class, "getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:completionHandler:",
                   imp(&get_shareable_content), "v@:cc@?");
  add_method(g_content_class, "displays", imp(&content_displays), "@@:");
  g_display_class = define_class("SCDisplay", "NSObject");
  add_method(g_display_class, "displayID", imp(&display_id), "I@:");
  add_method(g_display_class, "width", imp(&display_width), "q@:");
  add_method(g_display_class, "height", imp(&display_height), "q@:");
}

}  // namespace macsim::detail

namespace macsim {

std::size_t held_listings() {
  detail::World& w = detail::world();
  std::lock_guard lock(w.lock);
  return w.held_listings.size();
}

std::size_t answer_held_listings() {
  std::vector<detail::HeldBlock> held;
  {
    detail::World& w = detail::world();
    std::lock_guard lock(w.lock);
    held.swap(w.held_listings);
  }
  for (detail::HeldBlock& b : held) detail::answer(std::move(b));
  return held.size();
}

std::size_t drop_held_listings() {
  std::vector<detail::HeldBlock> held;
  {
    detail::World& w = detail::world();
    std::lock_guard lock(w.lock);
    held.swap(w.held_listings);
  }
  return held.size();
}

}  // namespace macsim
