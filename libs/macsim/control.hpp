#pragma once
// The stand-in's side door: what tests and a running program's driver use to
// set the simulated Mac up, act on it as macOS or the user would, and watch
// what the program did to it. Nothing here exists on a Mac.
//
// Settings (config.hpp) come from the environment at first use and from the
// control file named by SIDEWELL_SIM_CONTROL; tests change them through
// control(). reset() puts the settings back to what the environment gave
// and empties the world (virtual displays, power assertions, the trace,
// counters), so each test starts from the same Mac.
//
// Threads: everything here may be called from any thread, except that
// pump_main_queue must be called on the main thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "macsim/config.hpp"

namespace macsim {

class Controls {
 public:
  // A copy of the settings in force.
  Control get() const;
  // Changes the settings at once, for every thread.
  void change(const std::function<void(Control&)>& edit);
  // The environment's settings again, and a fresh world. The main thread
  // stays the main thread.
  void reset();
};

Controls& control();

// ---- the main thread ----

// Makes the calling thread the main thread: pthread_main_np answers 1 there
// only, and only it may pump the main queue.
void become_main_thread();
// Runs the main queue's work: waits up to max_wait for some, then runs all
// that is queued, including work queued meanwhile. Answers how much ran.
std::size_t pump_main_queue(std::chrono::milliseconds max_wait);
// Readable while the main queue has work: an event loop watches it and then
// calls pump_main_queue with no wait.
int main_queue_fd();

// ---- what the program left behind ----

// Live objects by class name ("block" for blocks), those above zero only.
std::map<std::string, std::int64_t> live_objects();
// Messages and releases that had to happen on the main thread and did not.
std::vector<std::string> violations();

// ---- permissions and power ----

int screen_capture_requests();

struct PowerAssertion {
  std::uint32_t id = 0;
  std::string type;  // "PreventUserIdleDisplaySleep", "UserIsActive"
  std::string name;
  std::uint32_t level = 0;
};
std::vector<PowerAssertion> power_assertions();  // the live ones, oldest first

struct PowerCounts {
  int created = 0;
  int released = 0;
  int user_activity = 0;  // declarations, each also a wake
};
PowerCounts power_counts();

// ---- the window server ----

struct DisplayState {
  std::uint32_t id = 0;
  bool is_virtual = false;
  std::string name;  // virtual displays: the descriptor's name
  bool online = false;
  bool lingering = false;  // released while the displays slept
  double x = 0, y = 0, width = 0, height = 0;  // bounds in global points
  std::uint32_t pixel_width = 0, pixel_height = 0;
  double refresh_hz = 0;
  std::uint32_t vendor = 0, model = 0, serial = 0;
};
// Every display the window server knows, in its order (online or not).
std::vector<DisplayState> displays();
std::optional<DisplayState> display(std::uint32_t id);

// macOS removes a virtual display on its own: it leaves the online list and
// its termination handler, if it has one, runs on its queue. False when no
// such live virtual display exists.
bool terminate_virtual_display(std::uint32_t id);

// ---- framebuffers ----

struct Colour {
  std::uint8_t blue, green, red;
  bool operator==(const Colour&) const = default;
};
// The background colour of a display, from its id.
Colour display_colour(std::uint32_t id);

struct Framebuffer {
  std::uint32_t width = 0, height = 0, stride = 0;  // stride in bytes
  std::vector<std::uint8_t> bgra;
  std::uint64_t frame = 0;       // frames drawn while activity was on
  std::uint64_t generation = 0;  // changes whenever the picture does
};
// The display's picture now: its colour, the moving bar, the frame number as
// 32 squares (white is 1, the highest bit first) along the top left, and the
// drag marks.
std::optional<Framebuffer> framebuffer(std::uint32_t id);
// One frame later: while activity is on, the bar moves and the frame number
// grows; otherwise the picture stays as it is.
void advance_frame(std::uint32_t id);
// A left-button drag passed this global point: a mark on the display under it.
// False when no display is there.
bool paint_mark(double x, double y);

// ---- screen capture listing ----

// Listings held by ListingAnswer::kHold, waiting for an answer.
std::size_t held_listings();
// Answers the held listings now, with the displays online now.
std::size_t answer_held_listings();
// ScreenCaptureKit lets go of the held listings' completion blocks without
// ever calling them.
std::size_t drop_held_listings();

// ---- screen capture streams ----

// With StreamClock::kDriven: moves the streams' clock on by `by`; every
// running stream makes the ticks that fall due (converting on the calling
// thread) and queues them to its output. Answers how many ticks were made.
std::size_t advance_stream_clock(std::chrono::nanoseconds by);
// ScreenCaptureKit stops every running stream now with the control's error
// (stop_domain, stop_code, stop_description). Answers how many it stopped.
std::size_t stop_streams();
// Streams started and not yet stopped.
std::size_t running_streams();
// Starts held by StreamControl::hold_start, late: each stream not stopped
// meanwhile runs now and its completion hears success. Answers how many.
std::size_t answer_held_starts();

// ---- the trace ----

struct TraceEntry {
  std::uint64_t seq = 0;
  std::string kind;  // "call", "set", "event"
  std::string name;  // "CGCompleteDisplayConfiguration", "setName:", "displays woke"
  nlohmann::json detail;
  bool main_thread = false;
};
std::vector<TraceEntry> trace();
// Waits up to max_wait for an entry (already there or still to come) that
// `match` accepts.
std::optional<TraceEntry> wait_for_trace(const std::function<bool(const TraceEntry&)>& match,
                                         std::chrono::milliseconds max_wait);

}  // namespace macsim
