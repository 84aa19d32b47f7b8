// The world, its settings and the trace.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/thread.hpp"
#include "macsim/detail/block.hpp"
#include "macsim/detail/classes.hpp"
#include "macsim/detail/clock.hpp"
#include "macsim/detail/dispatch.hpp"
#include "macsim/detail/foundation.hpp"
#include "macsim/detail/world.hpp"

namespace macsim::detail {
namespace {

// ---- the trace and the violations, under a lock of their own ----

constexpr std::size_t kTraceKept = 200000;

struct TraceStore {
  std::mutex lock;
  std::condition_variable added;
  std::deque<TraceEntry> entries;       // guarded by lock
  std::uint64_t next_seq = 1;           // guarded by lock
  std::vector<std::string> violations;  // guarded by lock
  int file = -1;                        // the JSON-lines file, when one is named
};

TraceStore& trace_store() {
  static TraceStore* t = new TraceStore;
  return *t;
}

std::atomic<bool> g_trace_memory{true};

// ---- start-up ----

[[noreturn]] void stop_program(const std::string& message) {
  std::fprintf(stderr, "macsim: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(2);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct FileState {
  std::string path;
  std::optional<Control> control;  // the last good file over the environment; guarded by the world's lock
  std::optional<std::string> seen;  // content last read (none: no file)
};

FileState& file_state() {
  static FileState* f = new FileState;
  return *f;
}

void rebuild_physical_locked(World& w, Leftovers& out);

void apply_file(World& w, const std::string& content, bool at_start) {
  FileState& f = file_state();
  auto parsed = read_control_file(w.base, content);
  if (!parsed) {
    const std::string message = "SIDEWELL_SIM_CONTROL " + f.path + ": " + parsed.error();
    if (at_start) stop_program(message);
    std::fprintf(stderr, "macsim: %s; ignored until it changes\n", message.c_str());
    trace("event", "control file refused", {{"path", f.path}, {"message", parsed.error()}});
    return;
  }
  {
    Leftovers out;
    std::lock_guard lock(w.lock);
    f.control = parsed->control;
    apply_locked(w, parsed->control, out);
  }
  // At start there is nothing to terminate yet (and the world is still being made).
  if (!at_start)
    for (std::uint32_t id : parsed->actions.terminate) terminate_virtual_display(id);
  trace("event", "control file read", {{"path", f.path}});
}

// Re-reads the control file when it changes. A daemon of the stand-in: it
// lives as long as the process.
void watch_control_file(World* w) {
  base::set_thread_name("macsim-control");
  FileState& f = file_state();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::optional<std::string> content = read_whole(f.path);
    if (content == f.seen) continue;
    f.seen = content;
    if (content) apply_file(*w, *content, false);
  }
}

World* make_world() {
  auto* w = new World;
  auto base = control_from_environment(env);
  if (!base) stop_program(base.error());
  w->base = *base;
  if (auto path = env("SIDEWELL_SIM_TRACE")) {
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) stop_program("SIDEWELL_SIM_TRACE=" + *path + ": cannot open it for writing");
    trace_store().file = fd;
  }
  ensure_classes();
  {
    Leftovers out;
    std::lock_guard lock(w->lock);
    apply_locked(*w, w->base, out);
    rebuild_physical_locked(*w, out);
    layout_locked(*w);
  }
  if (auto path = env("SIDEWELL_SIM_CONTROL")) {
    FileState& f = file_state();
    f.path = *path;
    f.seen = read_whole(f.path);
    if (f.seen) apply_file(*w, *f.seen, true);
    std::thread(watch_control_file, w).detach();
  }
  return w;
}

// ---- displays ----

objc_class* existing_class(const std::string& name) { return find_class(name); }

objc_method* existing_method(const MethodKey& key) {
  objc_class* c = existing_class(key.class_name);
  if (!c) return nullptr;
  if (objc_method* m = own_method(c, key.selector)) return m;
  return own_method(c->isa, key.selector);
}

void apply_registry_locked(World& w) {
  for (objc_method* m : w.touched_methods) {
    m->hidden.store(false);
    set_method_types(m, m->original_types);
  }
  for (objc_class* c : w.touched_classes) c->hidden.store(false);
  w.touched_methods.clear();
  w.touched_classes.clear();
  const VirtualDisplayControl& vd = w.control.virtual_displays;
  auto hide_class = [&](const std::string& name) {
    if (objc_class* c = existing_class(name)) {
      c->hidden.store(true);
      w.touched_classes.push_back(c);
    }
  };
  auto touch = [&](const MethodKey& key) -> objc_method* {
    objc_method* m = existing_method(key);
    if (m) w.touched_methods.push_back(m);
    return m;
  };
  if (!vd.available) {
    for (const char* name : {"CGVirtualDisplayDescriptor", "CGVirtualDisplay", "CGVirtualDisplaySettings",
                             "CGVirtualDisplayMode"})
      hide_class(name);
  }
  for (const std::string& name : vd.missing_classes) hide_class(name);
  for (const MethodKey& key : vd.missing_selectors)
    if (objc_method* m = touch(key)) m->hidden.store(true);
  if (vd.dispatch_queue_only)
    if (objc_method* m = touch({"CGVirtualDisplayDescriptor", "setQueue:"})) m->hidden.store(true);
  if (!vd.termination_handler)
    if (objc_method* m = touch({"CGVirtualDisplayDescriptor", "setTerminationHandler:"})) m->hidden.store(true);
  for (const auto& [key, types] : vd.encodings)
    if (objc_method* m = touch(key)) set_method_types(m, types);
}

std::vector<Mode> physical_modes(const DisplaySpec& s) {
  if (!s.hidpi) return {Mode{s.width, s.height, s.width, s.height, s.refresh_hz, false}};
  const std::uint32_t w = s.width / 2, h = s.height / 2;
  return {Mode{w, h, s.width, s.height, s.refresh_hz, false}, Mode{s.width, s.height, s.width, s.height, s.refresh_hz, false},
          Mode{w, h, w, h, s.refresh_hz, true}};
}

void rebuild_physical_locked(World& w, Leftovers& out) {
  std::vector<SimDisplay> kept;
  for (SimDisplay& d : w.displays) {
    if (d.is_virtual) kept.push_back(std::move(d));
  }
  (void)out;
  std::vector<SimDisplay> next;
  std::uint32_t highest = 0;
  for (const DisplaySpec& s : w.control.displays) {
    SimDisplay d;
    d.id = s.id;
    d.modes = physical_modes(s);
    d.current = 0;
    d.vendor = 0x5357;  // "SW"
    d.model = 0x1000 + static_cast<std::uint32_t>(next.size());
    d.serial = s.id;
    highest = std::max(highest, s.id);
    next.push_back(std::move(d));
  }
  for (SimDisplay& d : kept) {
    highest = std::max(highest, d.id);
    next.push_back(std::move(d));
  }
  w.displays = std::move(next);
  w.next_virtual_id = std::max(w.next_virtual_id, highest + 1);
}

const Mode* current_mode(const SimDisplay& d) {
  if (d.modes.empty()) return nullptr;
  return &d.modes[d.current.value_or(0)];
}

// A colour from HSV with the hue spread by the golden angle.
Colour colour_for(std::uint32_t id) {
  const double hue = std::fmod(static_cast<double>(id) * 137.508, 360.0);
  const double s = 0.6, v = 0.8;
  const double c = v * s;
  const double x = c * (1 - std::fabs(std::fmod(hue / 60.0, 2.0) - 1));
  const double m = v - c;
  double r = 0, g = 0, b = 0;
  if (hue < 60) {
    r = c, g = x;
  } else if (hue < 120) {
    r = x, g = c;
  } else if (hue < 180) {
    g = c, b = x;
  } else if (hue < 240) {
    g = x, b = c;
  } else if (hue < 300) {
    r = x, b = c;
  } else {
    r = c, b = x;
  }
  auto byte = [&](double f) { return static_cast<std::uint8_t>(std::lround((f + m) * 255)); };
  return Colour{byte(b), byte(g), byte(r)};
}

void fill(Framebuffer& f, std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h, Colour c) {
  const std::int64_t x1 = std::min<std::int64_t>(x0 + w, f.width), y1 = std::min<std::int64_t>(y0 + h, f.height);
  for (std::int64_t y = std::max<std::int64_t>(y0, 0); y < y1; ++y) {
    std::uint8_t* row = f.bgra.data() + static_cast<std::size_t>(y) * f.stride;
    for (std::int64_t x = std::max<std::int64_t>(x0, 0); x < x1; ++x) {
      std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
      p[0] = c.blue;
      p[1] = c.green;
      p[2] = c.red;
      p[3] = 255;
    }
  }
}

}  // namespace

Leftovers::~Leftovers() {
  blocks.clear();
  for (objc_object* o : objects) release(o);
}

World& world() {
  static World* w = make_world();
  return *w;
}

void apply_locked(World& w, const Control& next, Leftovers& out) {
  const Control prev = w.control;
  w.control = next;
  g_trace_memory.store(next.trace);
  set_direct_string_pointers(next.direct_string_pointers);
  set_time_scale(next.time_scale);
  apply_registry_locked(w);
  apply_hid_locked(w);
  if (next.displays != prev.displays) rebuild_physical_locked(w, out);
  if (prev.displays_asleep && !next.displays_asleep) wake_locked(w, out);
  layout_locked(w);
}

bool online_locked(const World&, const SimDisplay& d, std::uint64_t now) {
  if (!d.is_virtual || d.lingering) return true;
  return d.online_at && now >= *d.online_at;
}

SimDisplay* find_locked(World& w, std::uint32_t id) {
  for (SimDisplay& d : w.displays)
    if (d.id == id) return &d;
  return nullptr;
}

void layout_locked(World& w) {
  const std::uint64_t now = sim_now_ns();
  double x = 0;
  for (SimDisplay& d : w.displays) {
    if (!online_locked(w, d, now)) {
      d.x = d.y = 0;
      continue;
    }
    d.x = x;
    d.y = 0;
    if (const Mode* m = current_mode(d)) x += m->width;
  }
}

void wake_locked(World& w, Leftovers& out) {
  const std::uint64_t now = sim_now_ns();
  std::vector<std::uint32_t> gone;
  for (SimDisplay& d : w.displays) {
    if (d.lingering) gone.push_back(d.id);
    if (d.awaiting_wake) {
      d.awaiting_wake = false;
      d.online_at = now;
    }
  }
  for (std::uint32_t id : gone) remove_locked(w, id, out);
  w.control.displays_asleep = false;
  trace("event", "displays woke", {{"removed", gone}});
}

void remove_locked(World& w, std::uint32_t id, Leftovers& out) {
  for (auto it = w.displays.begin(); it != w.displays.end(); ++it) {
    if (it->id != id) continue;
    if (it->termination) out.blocks.push_back(std::move(it->termination));
    if (it->queue) out.objects.push_back(it->queue);
    w.displays.erase(it);
    layout_locked(w);
    return;
  }
}

void trace(const char* kind, std::string name, nlohmann::json detail) {
  TraceStore& t = trace_store();
  TraceEntry e;
  e.kind = kind;
  e.name = std::move(name);
  e.detail = std::move(detail);
  e.main_thread = on_main_thread();
  std::lock_guard lock(t.lock);
  e.seq = t.next_seq++;
  if (t.file >= 0) {
    const nlohmann::json line = {
        {"seq", e.seq}, {"kind", e.kind}, {"name", e.name}, {"main", e.main_thread}, {"detail", e.detail}};
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(t.file, text.data(), text.size());
  }
  if (!g_trace_memory.load()) return;
  if (t.entries.size() == kTraceKept) t.entries.pop_front();
  t.entries.push_back(std::move(e));
  t.added.notify_all();
}

bool trace_on() { return g_trace_memory.load() || trace_store().file >= 0; }

void note_violation(const char* what, const objc_class* cls, const char* selector) {
  const std::string text =
      selector ? fmt::format("{} {}[{} {}] off the main thread", what, cls->is_meta ? "+" : "-", cls->name, selector)
               : fmt::format("{} of {} off the main thread", what, cls->name);
  trace("event", "main-thread violation", {{"what", text}});
  TraceStore& t = trace_store();
  std::lock_guard lock(t.lock);
  t.violations.push_back(text);
}

}  // namespace macsim::detail

namespace macsim {

using namespace detail;

Control Controls::get() const {
  World& w = world();
  std::lock_guard lock(w.lock);
  return w.control;
}

void Controls::change(const std::function<void(Control&)>& edit) {
  World& w = world();
  Control next = get();
  edit(next);  // outside the lock: it may call the stand-in
  Leftovers out;
  std::lock_guard lock(w.lock);
  apply_locked(w, next, out);
}

void Controls::reset() {
  World& w = world();
  {
    Leftovers out;
    std::lock_guard lock(w.lock);
    for (HeldBlock& b : w.held_listings) out.blocks.push_back(std::move(b));
    w.held_listings.clear();
    std::vector<std::uint32_t> virtual_ids;
    for (const SimDisplay& d : w.displays)
      if (d.is_virtual) virtual_ids.push_back(d.id);
    for (std::uint32_t id : virtual_ids) remove_locked(w, id, out);
    w.capture_requested = false;
    w.capture_requests = 0;
    w.assertions.clear();
    w.next_assertion_id = 1;
    w.power = {};
    w.hid = {};
    w.next_virtual_id = 1;
    const Control& next = file_state().control ? *file_state().control : w.base;
    apply_locked(w, next, out);
    rebuild_physical_locked(w, out);
    layout_locked(w);
  }
  TraceStore& t = trace_store();
  {
    std::lock_guard lock(t.lock);
    t.entries.clear();
    t.violations.clear();
  }
}

Controls& control() {
  static Controls c;
  world();
  return c;
}

std::map<std::string, std::int64_t> live_objects() {
  std::map<std::string, std::int64_t> out;
  for (const auto& [name, n] : live_counts()) out[name] = n;
  if (std::int64_t n = live_blocks()) out["block"] = n;
  return out;
}

std::vector<std::string> violations() {
  TraceStore& t = trace_store();
  std::lock_guard lock(t.lock);
  return t.violations;
}

int screen_capture_requests() {
  World& w = world();
  std::lock_guard lock(w.lock);
  return w.capture_requests;
}

std::vector<PowerAssertion> power_assertions() {
  World& w = world();
  std::lock_guard lock(w.lock);
  return w.assertions;
}

PowerCounts power_counts() {
  World& w = world();
  std::lock_guard lock(w.lock);
  return w.power;
}

namespace {
DisplayState state_of(const World& w, const SimDisplay& d, std::uint64_t now) {
  DisplayState s;
  s.id = d.id;
  s.is_virtual = d.is_virtual;
  s.name = d.name;
  s.online = online_locked(w, d, now);
  s.lingering = d.lingering;
  s.x = d.x;
  s.y = d.y;
  if (const Mode* m = current_mode(d)) {
    s.width = m->width;
    s.height = m->height;
    s.pixel_width = m->pixel_width;
    s.pixel_height = m->pixel_height;
    s.refresh_hz = m->refresh_hz;
  }
  s.vendor = d.vendor;
  s.model = d.model;
  s.serial = d.serial;
  return s;
}
}  // namespace

std::vector<DisplayState> displays() {
  World& w = world();
  std::lock_guard lock(w.lock);
  layout_locked(w);
  const std::uint64_t now = sim_now_ns();
  std::vector<DisplayState> out;
  for (const SimDisplay& d : w.displays) out.push_back(state_of(w, d, now));
  return out;
}

std::optional<DisplayState> display(std::uint32_t id) {
  for (const DisplayState& d : displays())
    if (d.id == id) return d;
  return std::nullopt;
}

Colour display_colour(std::uint32_t id) { return colour_for(id); }

std::optional<Framebuffer> framebuffer(std::uint32_t id) {
  World& w = world();
  std::lock_guard lock(w.lock);
  SimDisplay* d = find_locked(w, id);
  if (!d) return std::nullopt;
  const Mode* m = current_mode(*d);
  Framebuffer f;
  f.width = m ? m->pixel_width : 1;
  f.height = m ? m->pixel_height : 1;
  f.stride = f.width * 4;
  f.frame = d->frame;
  f.generation = d->generation;
  f.bgra.resize(static_cast<std::size_t>(f.stride) * f.height);
  fill(f, 0, 0, f.width, f.height, colour_for(id));
  if (f.width > 16) {
    const std::int64_t bar = static_cast<std::int64_t>((d->frame * 8) % (f.width - 16));
    fill(f, bar, 0, 16, f.height, Colour{255, 255, 255});
  }
  const double scale = m && m->width ? static_cast<double>(m->pixel_width) / m->width : 1.0;
  for (const auto& [px, py] : d->marks) {
    fill(f, static_cast<std::int64_t>(std::floor(px * scale)) - 3, static_cast<std::int64_t>(std::floor(py * scale)) - 3,
         6, 6, Colour{255, 0, 255});
  }
  for (int bit = 0; bit < 32; ++bit) {
    const bool one = (d->frame >> (31 - bit)) & 1;
    fill(f, 8 + 8 * bit, 8, 8, 8, one ? Colour{255, 255, 255} : Colour{0, 0, 0});
  }
  return f;
}

void advance_frame(std::uint32_t id) {
  World& w = world();
  std::lock_guard lock(w.lock);
  SimDisplay* d = find_locked(w, id);
  if (!d || !w.control.activity) return;
  ++d->frame;
  ++d->generation;
}

bool paint_mark(double x, double y) {
  World& w = world();
  std::lock_guard lock(w.lock);
  layout_locked(w);
  const std::uint64_t now = sim_now_ns();
  for (SimDisplay& d : w.displays) {
    const Mode* m = current_mode(d);
    if (!m || !online_locked(w, d, now)) continue;
    if (x >= d.x && x < d.x + m->width && y >= d.y && y < d.y + m->height) {
      constexpr std::size_t kMarksKept = 65536;
      if (d.marks.size() == kMarksKept) d.marks.pop_front();
      d.marks.emplace_back(x - d.x, y - d.y);
      ++d.generation;
      return true;
    }
  }
  return false;
}

std::vector<TraceEntry> trace() {
  TraceStore& t = trace_store();
  std::lock_guard lock(t.lock);
  return {t.entries.begin(), t.entries.end()};
}

std::optional<TraceEntry> wait_for_trace(const std::function<bool(const TraceEntry&)>& match,
                                         std::chrono::milliseconds max_wait) {
  TraceStore& t = trace_store();
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  std::unique_lock lock(t.lock);
  std::uint64_t seen = 0;  // entries up to this seq have been looked at
  for (;;) {
    for (const TraceEntry& e : t.entries) {
      if (e.seq <= seen) continue;
      seen = e.seq;
      if (match(e)) return e;
    }
    if (t.added.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (const TraceEntry& e : t.entries)
        if (e.seq > seen && match(e)) return e;
      return std::nullopt;
    }
  }
}

}  // namespace macsim
