#pragma once
// The desktop's one way to the streaming engine: the interface Engine, held
// in the shell's EngineSlot. The slot starts Starting; the thread
// "engine-start" installs the running engine or marks the start failed;
// page commands, tray actions and the desktop log reach the engine through
// the slot; the quit path takes it out and quits it outside the lock.
//
// Threads: an Engine is usable from any thread. The slot's mutex is held for
// the whole of each call made through `with`, so engine calls run one at a
// time. Log lines take a lock of their own (`log_line`), held only while the
// engine writes the line: a slow call through `with` (the cable-target
// question waits up to 2 s for the control loop) never holds up a log line,
// which the control loop itself may be writing while it is asked.
// Lock order: the slot's mutex, then the log lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/result.hpp"
#include "host_app/app_state.hpp"
#include "host_app/devices.hpp"
#include "host_app/view.hpp"

namespace desktop::engine {

// The operations the desktop invokes on the engine. Ids and keys are those
// of the published state, passed on unchanged; the engine checks their
// forms. A boolean answer is true when the engine accepted and forwarded the
// request. All but cable_target, log_line and quit return at once.
class Engine {
 public:
  virtual ~Engine() = default;

  virtual bool connect(const std::string& id) = 0;
  virtual void disconnect() = 0;
  virtual bool disconnect_device(const std::string& key) = 0;
  virtual void refresh() = 0;
  // Waits up to 2 s for the control loop's answer.
  virtual std::optional<host_app::devices::CableTarget> cable_target(const std::string& id) = 0;
  virtual void allow_input(bool allow) = 0;
  virtual void pair_new_device() = 0;
  virtual void cancel_pairing() = 0;
  virtual bool forget(const std::string& key) = 0;
  virtual bool choose_orientation(const std::string& device, const std::string& orientation,
                                  bool remember) = 0;
  virtual bool set_device_orientation(const std::string& key, const std::string& orientation) = 0;
  virtual bool turn_device(const std::string& key, const std::string& orientation) = 0;
  virtual bool set_follow_rotation(const std::string& key, bool follow) = 0;
  virtual bool set_nickname(const std::string& key, const std::string& nickname) = 0;
  virtual bool set_favorite(const std::string& key, bool favorite) = 0;
  virtual bool set_device_video(const std::string& key, const std::string& video) = 0;
  virtual bool set_device_frame_rate(const std::string& key, const std::string& rate) = 0;
  // Writes the line into the engine's log at once.
  virtual void log_line(std::string_view line) = 0;
  // Stops the engine; blocks until its threads are joined. Called once,
  // never through the slot.
  virtual void quit() = 0;
};

// What the engine hands to the desktop on its control-loop thread.
struct StateEvent {
  std::unique_ptr<host_app::view::AppState> state;
};
struct NotificationEvent {
  host_app::view::NotificationView notification;
};
using EngineEvent = std::variant<StateEvent, NotificationEvent>;
using EventSink = std::function<void(EngineEvent)>;

// How the engine is started: blocks for the whole start on the thread
// "engine-start"; `sink` is called with the engine's events on its own
// thread. The running engine, or the one-line reason why it did not start.
struct StartError {
  std::string text;
};
using Starter = std::function<base::Result<std::unique_ptr<Engine>, StartError>(EventSink sink)>;

enum class SlotState : std::uint8_t { Starting, Running, Closed };

class EngineSlot {
 public:
  EngineSlot() = default;
  EngineSlot(const EngineSlot&) = delete;
  EngineSlot& operator=(const EngineSlot&) = delete;

  // Starting becomes Running and nothing comes back; otherwise the engine
  // is handed back for the caller to quit.
  std::unique_ptr<Engine> install(std::unique_ptr<Engine> engine);
  // Starting becomes Closed; any other state stays.
  void failed();
  // Waits while Starting, at most `timeout` from the call, then leaves the
  // slot Closed whatever it held; the engine when one was Running. A log
  // line under way is let finish first, and no later one reaches the engine.
  std::unique_ptr<Engine> take(std::chrono::steady_clock::duration timeout);

  // Calls `f` with the running engine under the slot's lock and answers its
  // result (for a void `f`, true); none, without calling `f`, while no
  // engine runs.
  template <class F>
  auto with(F&& f) -> std::optional<std::conditional_t<
      std::is_void_v<std::invoke_result_t<F&, Engine&>>, bool, std::invoke_result_t<F&, Engine&>>> {
    std::lock_guard lock(mutex_);
    if (engine_ == nullptr) return std::nullopt;
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Engine&>>) {
      f(*engine_);
      return true;
    } else {
      return f(*engine_);
    }
  }

  // Writes the line into the running engine's log; false while none runs.
  bool log_line(std::string_view line);

  SlotState state() const;
  // How many threads wait in `take` now, for tests that act mid-wait.
  int waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // of mutex_, signalled on every change
  SlotState state_ = SlotState::Starting;  // guarded by mutex_
  std::unique_ptr<Engine> engine_;         // guarded by mutex_; set exactly while Running
  int waiting_ = 0;                        // guarded by mutex_

  std::mutex log_mutex_;
  Engine* log_engine_ = nullptr;  // guarded by log_mutex_; the running engine
};

// The state the page shows when the engine did not start: an otherwise
// empty state with the engine failed for `reason`, as compact JSON text.
std::string start_failure_state(std::string_view host_name, std::string_view reason);

// The development builds' engine: changes nothing and talks to no device.
// Each call writes one line "demo: {}\n" to `out` (standard error unless
// given); boolean calls answer true, cable_target none. A nickname is
// described by its length, never written.
class DemoEngine final : public Engine {
 public:
  using Out = std::function<void(std::string_view text)>;
  explicit DemoEngine(Out out = {});

  bool connect(const std::string& id) override;
  void disconnect() override;
  bool disconnect_device(const std::string& key) override;
  void refresh() override;
  std::optional<host_app::devices::CableTarget> cable_target(const std::string& id) override;
  void allow_input(bool allow) override;
  void pair_new_device() override;
  void cancel_pairing() override;
  bool forget(const std::string& key) override;
  bool choose_orientation(const std::string& device, const std::string& orientation,
                          bool remember) override;
  bool set_device_orientation(const std::string& key, const std::string& orientation) override;
  bool turn_device(const std::string& key, const std::string& orientation) override;
  bool set_follow_rotation(const std::string& key, bool follow) override;
  bool set_nickname(const std::string& key, const std::string& nickname) override;
  bool set_favorite(const std::string& key, bool favorite) override;
  bool set_device_video(const std::string& key, const std::string& video) override;
  bool set_device_frame_rate(const std::string& key, const std::string& rate) override;
  void log_line(std::string_view line) override;
  void quit() override;

 private:
  void say(std::string_view what);
  Out out_;
};

}  // namespace desktop::engine
