#pragma once
// The simulated Mac's state behind one lock: the settings in force, the
// window server's displays, the permissions, the power assertions and the
// listings held unanswered. The lock is never held while the stand-in calls
// a program's code (a block, a release that may run a program's dealloc):
// what must be released is collected in Leftovers and released after.
//
// A framework added to the stand-in keeps its state here, its settings in
// Control (config.hpp, with a control-file key in read_control_file and, if
// it needs one, an environment variable in control_from_environment), its
// classes in a define function (classes.hpp), and traces what a program does
// to it with trace().

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "macsim/config.hpp"
#include "macsim/control.hpp"
#include "macsim/detail/block.hpp"
#include "macsim/detail/hid.hpp"
#include "macsim/detail/object.hpp"

namespace macsim::detail {

struct Mode {
  std::uint32_t width = 0, height = 0;              // points
  std::uint32_t pixel_width = 0, pixel_height = 0;  // pixels
  double refresh_hz = 0;
  bool low_resolution_duplicate = false;  // listed only with the duplicates option
  bool operator==(const Mode&) const = default;
};

struct SimDisplay {
  std::uint32_t id = 0;
  bool is_virtual = false;
  std::string name;
  std::vector<Mode> modes;
  std::optional<std::size_t> current;  // index into modes
  std::uint32_t vendor = 0, model = 0, serial = 0;
  double x = 0, y = 0;  // global points, while on the desktop

  // Virtual displays.
  std::optional<std::uint64_t> online_at;  // the stand-in's clock
  bool awaiting_wake = false;
  bool lingering = false;
  std::uint32_t max_pixels_wide = 0, max_pixels_high = 0;
  double width_mm = 0, height_mm = 0;
  HeldBlock termination;
  objc_object* queue = nullptr;  // retained

  // The picture.
  std::uint64_t frame = 0;
  std::uint64_t generation = 0;
  std::deque<std::pair<double, double>> marks;  // points from the display's origin
};

// Released when it goes, after the world's lock.
struct Leftovers {
  Leftovers() = default;
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  ~Leftovers();
  std::vector<HeldBlock> blocks;
  std::vector<objc_object*> objects;
};

struct StreamCore;  // screen_stream.cpp

struct World {
  std::mutex lock;
  Control base;     // what the environment gave
  Control control;  // in force
  std::vector<SimDisplay> displays;  // physical ones first, then virtual ones in creation order
  std::uint32_t next_virtual_id = 1;
  bool capture_requested = false;
  int capture_requests = 0;
  std::vector<PowerAssertion> assertions;
  std::uint32_t next_assertion_id = 1;
  PowerCounts power;
  HidState hid;  // events.cpp
  std::vector<HeldBlock> held_listings;
  std::vector<objc_method*> touched_methods;
  std::vector<objc_class*> touched_classes;
  std::uint64_t stream_clock_ns = 0;                 // the driven streams' clock
  std::vector<std::shared_ptr<StreamCore>> streams;  // running, in start order
  std::vector<std::shared_ptr<StreamCore>> starting;  // starts held unanswered
};

// The world; the first call reads the environment and the control file, and
// stops the program with a message when either is not valid.
World& world();

// Puts `next` in force (the registry's hidden classes and methods, the
// clock's scale, the displays, a wake when the displays no longer sleep).
void apply_locked(World& w, const Control& next, Leftovers& out);

bool online_locked(const World& w, const SimDisplay& d, std::uint64_t now);
SimDisplay* find_locked(World& w, std::uint32_t id);
// Places the displays on the desktop, side by side from the main one.
void layout_locked(World& w);
// The displays wake: lingering ones go, those waiting for a wake come online.
void wake_locked(World& w, Leftovers& out);
// Removes a display from the window server.
void remove_locked(World& w, std::uint32_t id, Leftovers& out);

// Whether Screen Recording is allowed now (the TCC answer the frameworks see).
bool screen_recording_granted();

void trace(const char* kind, std::string name, nlohmann::json detail = nlohmann::json::object());
bool trace_on();

}  // namespace macsim::detail
