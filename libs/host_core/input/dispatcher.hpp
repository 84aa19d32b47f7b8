#pragma once
// Maps device input into the streamed display's desktop rectangle and keeps
// what the sink sees consistent: every finger and the pen go down, move and
// up in order, whatever the device sends and whatever the sink refuses.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_core/input.hpp"
#include "protocol/input.hpp"

namespace host_core::input::dispatcher {

struct InputStats {
  std::uint64_t touch_messages = 0;
  std::uint64_t pen_messages = 0;
  std::uint64_t touch_frames_applied = 0;
  std::uint64_t pen_samples_applied = 0;
  std::uint64_t rate_limited = 0;
  std::uint64_t ignored = 0;
  std::uint64_t without_target = 0;
  std::uint64_t sink_errors = 0;
  std::optional<std::string> first_sink_error;

  friend bool operator==(const InputStats&, const InputStats&) = default;
};

// A finger that is down: what the sink knows of it, and the device's id.
struct ActiveContact {
  std::optional<std::uint32_t> size;
  std::uint32_t id = 0;  // desktop contact number
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool primary = false;
  std::uint8_t device_id = 0;
};

struct RateLimit {
  double rate_per_s = 1000;
  double burst = 200;
  double initial_tokens = 200;
};

class InputDispatcher {
 public:
  explicit InputDispatcher(RateLimit limit = {});

  void touch(const protocol::input::TouchFrame& frame, const std::optional<Rect>& rect, std::uint64_t now_us,
             InputSink& sink);
  void pen(const protocol::input::PenEvent& event, const std::optional<Rect>& rect, std::uint64_t now_us,
           InputSink& sink);
  // Lifts every finger and takes the pen out of range.
  void release_all(InputSink& sink);

  // Reads and clears the mark that a lift was refused.
  bool take_lift_refused();
  // Forgets fingers and pen without telling any sink (the sink is gone).
  void forget();

  const InputStats& stats() const { return stats_; }
  const std::vector<ActiveContact>& active() const { return active_; }

 private:
  bool take_token(std::uint64_t now_us);
  void sink_failed(const std::string& text);

  std::vector<ActiveContact> active_;  // in the order they went down
  std::optional<DesktopPen> last_pen_;  // none: out of range
  double tokens_;
  std::optional<std::uint64_t> refilled_at_us_;
  RateLimit limit_;
  bool lift_refused_ = false;
  InputStats stats_;
};

// Device coordinates (0..65535) into a desktop rectangle.
std::int32_t map_axis(std::uint16_t value, std::int32_t origin, std::uint32_t extent);

}  // namespace host_core::input::dispatcher
