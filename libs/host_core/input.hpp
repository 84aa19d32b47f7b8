#pragma once
// Touch and pen input from the device: the host's input mode, the sink that
// applies input on the desktop, and the streamed display's place there.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/result.hpp"
#include "protocol/input.hpp"

namespace host_core::input {

enum class InputMode : std::uint8_t { On = 0, Off = 1, Log = 2 };

// "on", "off", "log".
std::string_view to_string(InputMode mode);

// The host's input mode, shared by the application and every session. Sessions
// see a change on their next tick.
class InputPolicy {
 public:
  static std::shared_ptr<InputPolicy> create(InputMode mode) { return std::make_shared<InputPolicy>(mode); }
  explicit InputPolicy(InputMode mode) : mode_(static_cast<std::uint8_t>(mode)) {}

  void set(InputMode mode) { mode_.store(static_cast<std::uint8_t>(mode), std::memory_order_relaxed); }
  InputMode mode() const;

 private:
  std::atomic<std::uint8_t> mode_;
};

// One finger as the sink sees it.
struct DesktopContact {
  std::optional<std::uint32_t> size;  // pixels
  std::uint32_t id = 0;               // the desktop contact number
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool primary = false;
  protocol::input::TouchPhase phase = protocol::input::TouchPhase::Down;

  friend bool operator==(const DesktopContact&, const DesktopContact&) = default;
};

struct DesktopPen {
  std::uint64_t time_us = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint16_t pressure = 0;
  std::int16_t tilt_x = 0;
  std::int16_t tilt_y = 0;
  std::uint16_t rotation = 0;
  protocol::input::PenPhase phase = protocol::input::PenPhase::Hover;
  bool barrel = false;
  bool eraser = false;
  bool inverted = false;

  friend bool operator==(const DesktopPen&, const DesktopPen&) = default;
};

// Applies input on the desktop. Belongs to one session's control thread.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual std::uint8_t max_touch_contacts() const = 0;
  virtual base::Result<void, std::string> touch(std::uint64_t time_us, const std::vector<DesktopContact>& contacts) = 0;
  virtual base::Result<void, std::string> pen(const DesktopPen& pen) = 0;
};

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const Rect&, const Rect&) = default;
};

// The streamed display's rectangle on the desktop; none when it is gone.
class InputTarget {
 public:
  virtual ~InputTarget() = default;
  virtual std::optional<Rect> rect() = 0;
};

using SinkFactory = std::function<base::Result<std::unique_ptr<InputSink>, std::string>()>;

// What a session gives its input runner.
struct SessionInput {
  std::shared_ptr<InputPolicy> policy;
  SinkFactory sink_factory;
  std::unique_ptr<InputTarget> target;
  base::LogSink log;
};

}  // namespace host_core::input
