/*
 * Renders each touch frame and pen sample as one log line and hands it to the log callback. Both
 * calls return ok, so the dispatcher's state advances just as it would with a sink that accepts
 * everything.
 */
#include "host_core/input/log_sink.hpp"

#include <fmt/format.h>

namespace host_core::input::log_sink {

std::string touch_line(const DesktopContact& c) {
  std::string line = fmt::format("#{} {} ({}, {})", c.id, protocol::input::to_string(c.phase), c.x, c.y);
  if (c.size) line += fmt::format(" size {}", *c.size);
  if (c.primary) line += " primary";
  return line;
}

base::Result<void, std::string> LogSink::touch(std::uint64_t time_us, const std::vector<DesktopContact>& contacts) {
  std::string joined;
  for (const auto& c : contacts) {
    // A separator goes only before the second and later contacts.
    if (!joined.empty()) joined += "; ";
    joined += touch_line(c);
  }
  log_(fmt::format("input: touch t={} us, {} contact{}: {}", time_us, contacts.size(),
                   contacts.size() == 1 ? "" : "s", joined));
  return base::ok;
}

base::Result<void, std::string> LogSink::pen(const DesktopPen& p) {
  std::string buttons;
  // Names join with a plus, so barrel and inverted read as barrel+inverted; with none set the text
  // is "none".
  const auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!buttons.empty()) buttons += "+";
    buttons += name;
  };
  add(p.barrel, "barrel");
  add(p.eraser, "eraser");
  add(p.inverted, "inverted");
  if (buttons.empty()) buttons = "none";
  log_(fmt::format("input: pen {} ({}, {}) t={} us, pressure {}, tilt ({}, {}), rotation {}, buttons {}",
                   protocol::input::to_string(p.phase), p.x, p.y, p.time_us, p.pressure, p.tilt_x, p.tilt_y,
                   p.rotation, buttons));
  return base::ok;
}

}  // namespace host_core::input::log_sink
