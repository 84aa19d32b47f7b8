#pragma once
// Forwarding the host's pointer to a device that shows it: positions as video
// datagrams, each distinct shape once as control messages, large shapes
// shrunk to at most 256 x 256, and the last position repeated every 250 ms so
// a lost datagram is soon repaired.
//
// A feed and its source belong to the session's pointer thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/control.hpp"
#include "protocol/pointer.hpp"
#include "transport/clock.hpp"

namespace host_core::pointer {

struct PointerImage;
using SharedImage = std::shared_ptr<const PointerImage>;

// RGBA pixels, rows top to bottom, with the hot spot inside the image.
struct PointerImage {
  base::Bytes rgba;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t hot_x = 0;
  std::uint32_t hot_y = 0;

  // Fails unless both sides are non-zero and there are width x height x 4
  // bytes; the hot spot is held inside the image.
  static base::Result<SharedImage, std::string> from_rgba(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t hot_x, std::uint32_t hot_y,
                                                          base::Bytes rgba);

  struct Fitted {
    SharedImage image;
    std::uint32_t desktop_width = 1;
    std::uint32_t desktop_height = 1;
  };
  // Halves the image (and the desktop size with it) until it fits in
  // 256 x 256, averaging each 2 x 2 block weighted by alpha. An image that
  // already fits comes back as the same object.
  static Fitted fit(const SharedImage& image, std::uint32_t desktop_width, std::uint32_t desktop_height);

  bool same_pixels(const PointerImage& other) const;
};

struct PointerSample {
  std::uint64_t time_us = 0;
  std::int32_t x = 0;  // hot spot, desktop pixels from the streamed desktop's top-left corner
  std::int32_t y = 0;
  SharedImage image;   // none: the shape is unknown
  bool visible = false;
};

class PointerSource {
 public:
  virtual ~PointerSource() = default;
  virtual std::pair<std::uint32_t, std::uint32_t> desktop_size() const = 0;
  // Waits up to the time-out; none when nothing new arrived in time.
  virtual std::optional<PointerSample> poll(std::chrono::microseconds timeout) = 0;
};

// The pace of a pointer source: one sample every `interval_us` at most, and
// a late one is not made up for (the next falls due one interval after it).
class SampleCadence {
 public:
  // Waits the given microseconds; tests pass one that moves a driven clock.
  using Sleep = std::function<void(std::uint64_t us)>;

  explicit SampleCadence(std::uint64_t interval_us) : interval_us_(interval_us) {}

  // Sleeps until the next sample is due and answers true; when it falls due
  // only after the time-out, sleeps the whole time-out and answers false.
  // The first sample is due at once.
  bool wait(const transport::clock::MonotonicClock& clock, const Sleep& sleep, std::uint64_t timeout_us);

 private:
  std::uint64_t interval_us_;
  std::optional<std::uint64_t> due_us_;
};

// The shapes sent in this session, so a shape seen before is named by its id.
class ShapeCache {
 public:
  static constexpr std::size_t kCapacity = 32;

  struct Id {
    std::uint16_t id = 0;
    bool is_new = false;
  };
  Id id_for(const SharedImage& fitted, std::uint32_t desktop_width, std::uint32_t desktop_height);

 private:
  struct Entry {
    std::uint16_t id;
    SharedImage image;
    std::uint32_t desktop_width;
    std::uint32_t desktop_height;
  };
  std::deque<Entry> entries_;  // oldest first
  std::uint16_t next_id_ = 0;
};

// The image cut into PointerShape chunks of at most 4032 bytes.
std::vector<protocol::pointer::PointerShapeChunk> shape_chunks(std::uint16_t id, const PointerImage& image,
                                                               std::uint32_t desktop_width,
                                                               std::uint32_t desktop_height);

struct PointerReport {
  bool on_device = false;
  std::uint64_t samples = 0;
  std::uint64_t shapes_sent = 0;
  std::uint64_t shapes_reused = 0;
  std::uint64_t shape_messages = 0;
  std::uint64_t positions_sent = 0;
  std::uint64_t repeats = 0;
  std::uint64_t send_errors = 0;

  friend bool operator==(const PointerReport&, const PointerReport&) = default;
};

class PointerFeed {
 public:
  static constexpr std::uint64_t kRepeatUs = 250'000;

  PointerFeed(std::uint32_t desktop_width, std::uint32_t desktop_height);
  explicit PointerFeed(const PointerSource& source);

  struct Output {
    std::vector<protocol::pointer::PointerShapeChunk> chunks;
    std::optional<protocol::pointer::PointerPosition> position;
  };
  Output on_sample(const PointerSample& sample, std::uint64_t now_us);

  // The last position again under the next sequence number, once 250 ms have
  // passed since it was last sent; none otherwise.
  std::optional<protocol::pointer::PointerPosition> repeat_due(std::uint64_t now_us);

  PointerReport& report() { return report_; }
  const PointerReport& report() const { return report_; }

 private:
  struct Sent {
    protocol::pointer::PointerPosition position;
    std::uint64_t at_us;
  };

  std::uint32_t desktop_width_;
  std::uint32_t desktop_height_;
  ShapeCache cache_;
  SharedImage last_image_;
  std::uint16_t last_shape_id_ = 0;
  std::optional<Sent> last_sent_;
  std::uint32_t next_sequence_ = 0;
  PointerReport report_;
};

struct PointerActions {
  std::function<bool(const protocol::control::ControlMessage&)> send_control;
  std::function<bool(const protocol::pointer::PointerPosition&)> send_position;
  std::function<bool()> should_stop;
  std::function<std::uint64_t()> now_us;
};

// The pointer thread's loop: polls the source every 20 ms at most, sends
// what the feed produces, repeats the last position, and stops when asked.
PointerReport run_pointer(PointerSource& source, PointerFeed& feed, const PointerActions& actions);

}  // namespace host_core::pointer
