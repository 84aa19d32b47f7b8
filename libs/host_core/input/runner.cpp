/*
 * Drives one session's input from two entry points. tick() first fits the sink to the policy's
 * mode, then sends the on/off state if it changed, then looks at the target rectangle. handle()
 * passes touch and pen messages to the dispatcher with the rectangle tick() last stored. Before a
 * mode switch or a new rectangle takes effect, what the dispatcher holds is released on the
 * current sink. finish() ends the work with a last release and the report.
 */
#include "host_core/input/runner.hpp"

#include <fmt/format.h>

#include <variant>

#include "host_core/input/log_sink.hpp"

namespace host_core::input::runner {

std::string describe(const protocol::input::InputCapabilities& caps) {
  std::string touch;
  if (caps.max_touch_contacts == 0)
    touch = "no touch screen";
  else if (caps.max_touch_contacts == 1)
    touch = "1 touch contact";
  else
    touch = fmt::format("{} touch contacts", caps.max_touch_contacts);
  if (!caps.pen) return touch + ", no pen";
  const auto& pen = *caps.pen;
  std::string features;
  const auto add = [&](bool on, const std::string& name) {
    if (!on) return;
    if (!features.empty()) features += ", ";
    features += name;
  };
  // Zero levels leaves out the count; it does not mean that pressure is missing.
  add(pen.pressure, caps.pressure_levels == 0 ? std::string("pressure")
                                              : fmt::format("pressure ({} levels)", caps.pressure_levels));
  add(pen.tilt, "tilt");
  add(pen.hover, "hover");
  add(pen.eraser, "eraser");
  add(pen.barrel_button, "barrel button");
  add(pen.rotation, "rotation");
  if (features.empty()) return touch + ", a pen";
  return touch + ", a pen with " + features;
}

InputRunner::InputRunner(SessionInput input, dispatcher::RateLimit limit)
    : dispatcher_(limit), input_(std::move(input)) {}

void InputRunner::log(const std::string& text) {
  if (input_.log) input_.log(text);
}

void InputRunner::follow_policy(std::uint64_t now_us) {
  const InputMode mode = input_.policy->mode();
  using Kind = ActiveSink::Kind;
  if (active_.kind == Kind::None) {
    if (mode == InputMode::Off) return;
    // After a failure the factory is asked again only once 5 s have passed; a switch to Log does
    // not wait.
    if (mode == InputMode::On && factory_error_ && now_us - factory_error_at_us_ < kFactoryRetryUs) return;
  }
  if ((active_.kind == Kind::Log && mode == InputMode::Log) ||
      (active_.kind == Kind::Platform && mode == InputMode::On))
    return;

  // Must run before the swap: the dispatcher's fingers and pen belong to the old sink, which would
  // otherwise go with them still down.
  if (active_.sink) dispatcher_.release_all(*active_.sink);
  ActiveSink next;
  switch (mode) {
    case InputMode::Off: break;
    case InputMode::Log:
      next = {Kind::Log, std::make_unique<log_sink::LogSink>(input_.log)};
      break;
    case InputMode::On: {
      auto made = input_.sink_factory ? input_.sink_factory()
                                      : base::Result<std::unique_ptr<InputSink>, std::string>(
                                            base::Err{std::string("no input injector")});
      if (made.ok()) {
        factory_error_.reset();
        next = {Kind::Platform, std::move(made).value()};
      } else {
        // The same error text is logged once until it changes or a sink is made.
        if (factory_error_ != made.error())
          log(fmt::format("input: cannot inject touch and pen input: {}", made.error()));
        factory_error_ = made.error();
        factory_error_at_us_ = now_us;
      }
      break;
    }
  }
  active_ = std::move(next);  // the previous sink goes here
}

void InputRunner::tick(std::uint64_t now_us, transport::control::ControlChannel& control) {
  follow_policy(now_us);

  const bool on = active_.kind != ActiveSink::Kind::None;
  // The first turn sends the state either way, but a session that starts off logs nothing about
  // it.
  if (!status_sent_ || *status_sent_ != on) {
    (void)control.send(protocol::control::InputStatus{on});  // a lost status is sent again on the next change
    if (status_sent_ || on)
      log(fmt::format("input: touch and pen input is {} (input mode {})", on ? "on" : "off",
                      to_string(input_.policy->mode())));
    status_sent_ = on;
  }

  if (last_target_check_us_ && now_us - *last_target_check_us_ < kTargetCheckUs) return;
  last_target_check_us_ = now_us;
  const std::optional<Rect> rect = input_.target ? input_.target->rect() : std::nullopt;
  if (rect == last_rect_) return;
  if (rect)
    log(fmt::format("input: the stream maps to the desktop rectangle at ({}, {}), {}x{} pixels", rect->x, rect->y,
                    rect->width, rect->height));
  else
    log("input: the streamed monitor is gone; input is dropped");
  // Held fingers sit at places mapped through the old rectangle, so they are lifted before the new
  // one applies.
  if (active_.sink) dispatcher_.release_all(*active_.sink);
  last_rect_ = rect;
  check_sink();
}

void InputRunner::drop_refused_platform_sink() {
  log("input: the platform refused a lift; recreating its input devices");
  // Leaves the kind at None with no factory error, so in mode On the next follow_policy() asks the
  // factory at once.
  active_ = ActiveSink{};
  dispatcher_.forget();
}

void InputRunner::check_sink() {
  // The mark is read first so that it clears even when the sink is the log.
  if (dispatcher_.take_lift_refused() && active_.kind == ActiveSink::Kind::Platform) drop_refused_platform_sink();
}

bool InputRunner::handle(const protocol::control::ControlMessage& message, std::uint64_t now_us) {
  const auto* touch = std::get_if<protocol::control::Touch>(&message);
  const auto* pen = std::get_if<protocol::control::Pen>(&message);
  if (touch || pen) {
    // Input while off is still taken, so the caller sees true. Clearing the mark keeps an old
    // refused lift from dropping the next platform sink.
    if (!active_.sink) {
      ++ignored_while_off_;
      (void)dispatcher_.take_lift_refused();
      return true;
    }
    if (touch)
      dispatcher_.touch(*touch, last_rect_, now_us, *active_.sink);
    else
      dispatcher_.pen(*pen, last_rect_, now_us, *active_.sink);
    check_sink();
    return true;
  }
  if (const auto* caps = std::get_if<protocol::control::InputCapabilities>(&message)) {
    client_capabilities_ = describe(*caps);
    log(fmt::format("input: the client reports {}", *client_capabilities_));
    return true;
  }
  return false;
}

InputReport InputRunner::finish() && {
  // Comes before the stats are read so that failures of this last release are reported too.
  if (active_.sink) dispatcher_.release_all(*active_.sink);
  const auto& stats = dispatcher_.stats();
  if (stats.sink_errors > 0)
    log(fmt::format("input: {} input calls failed, the first: {}", stats.sink_errors,
                    stats.first_sink_error.value_or("unknown")));
  InputReport report;
  report.mode = input_.policy->mode();
  report.client_capabilities = client_capabilities_;
  report.injector_error = factory_error_;
  report.ignored_while_off = ignored_while_off_;
  report.stats = stats;
  active_ = ActiveSink{};
  return report;
}

}  // namespace host_core::input::runner
