#pragma once
// One session's input: follows the host's input mode, keeps the right sink,
// tells the device whether input is on, watches where the stream sits on the
// desktop and hands each input message to the dispatcher. Belongs to the
// session's control thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host_core/input.hpp"
#include "host_core/input/dispatcher.hpp"
#include "protocol/control.hpp"
#include "transport/control.hpp"

namespace host_core::input::runner {

struct InputReport {
  InputMode mode = InputMode::Off;
  std::optional<std::string> client_capabilities;
  std::optional<std::string> injector_error;
  std::uint64_t ignored_while_off = 0;
  dispatcher::InputStats stats;
};

// The sink in use: none, the logging sink, or one from the platform's factory.
struct ActiveSink {
  enum class Kind { None, Log, Platform };
  Kind kind = Kind::None;
  std::unique_ptr<InputSink> sink;
};

// "no touch screen, a pen with pressure (4096 levels), tilt", ...
std::string describe(const protocol::input::InputCapabilities& caps);

class InputRunner {
 public:
  static constexpr std::uint64_t kTargetCheckUs = 250'000;
  static constexpr std::uint64_t kFactoryRetryUs = 5'000'000;

  explicit InputRunner(SessionInput input, dispatcher::RateLimit limit = {});

  // Every turn of the control loop (at least every 50 ms).
  void tick(std::uint64_t now_us, transport::control::ControlChannel& control);
  // True when the message was input (Touch, Pen, InputCapabilities) and was taken.
  bool handle(const protocol::control::ControlMessage& message, std::uint64_t now_us);
  InputReport finish() &&;

  void follow_policy(std::uint64_t now_us);
  void check_sink();
  void log(const std::string& text);

  const dispatcher::InputDispatcher& dispatcher() const { return dispatcher_; }
  ActiveSink::Kind sink_kind() const { return active_.kind; }

 private:
  void drop_refused_platform_sink();

  ActiveSink active_;
  dispatcher::InputDispatcher dispatcher_;
  SessionInput input_;
  std::optional<bool> status_sent_;
  std::optional<std::uint64_t> last_target_check_us_;
  std::optional<Rect> last_rect_;
  std::optional<std::string> factory_error_;
  std::uint64_t factory_error_at_us_ = 0;
  std::optional<std::string> client_capabilities_;
  std::uint64_t ignored_while_off_ = 0;
};

}  // namespace host_core::input::runner
