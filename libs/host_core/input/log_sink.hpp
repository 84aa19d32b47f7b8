#pragma once
// An input sink that writes what it would apply to the log instead.

#include "base/log.hpp"
#include "host_core/input.hpp"

namespace host_core::input::log_sink {

// "#{id} {phase} ({x}, {y})", then " size {}" and " primary" when they apply.
std::string touch_line(const DesktopContact& contact);

class LogSink final : public InputSink {
 public:
  explicit LogSink(base::LogSink log) : log_(std::move(log)) {}

  std::uint8_t max_touch_contacts() const override { return 10; }
  base::Result<void, std::string> touch(std::uint64_t time_us, const std::vector<DesktopContact>& contacts) override;
  base::Result<void, std::string> pen(const DesktopPen& pen) override;

 private:
  base::LogSink log_;
};

}  // namespace host_core::input::log_sink
