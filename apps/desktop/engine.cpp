#include "desktop/engine.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "base/utf8.hpp"

namespace desktop::engine {

std::unique_ptr<Engine> EngineSlot::install(std::unique_ptr<Engine> engine) {
  std::lock_guard lock(mutex_);
  if (state_ != SlotState::Starting) {
    changed_.notify_all();
    return engine;
  }
  state_ = SlotState::Running;
  engine_ = std::move(engine);
  {
    std::lock_guard log(log_mutex_);
    log_engine_ = engine_.get();
  }
  changed_.notify_all();
  return nullptr;
}

void EngineSlot::failed() {
  std::lock_guard lock(mutex_);
  if (state_ == SlotState::Starting) state_ = SlotState::Closed;
  changed_.notify_all();
}

std::unique_ptr<Engine> EngineSlot::take(std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  ++waiting_;
  changed_.wait_until(lock, deadline, [&] { return state_ != SlotState::Starting; });
  --waiting_;
  state_ = SlotState::Closed;
  std::unique_ptr<Engine> engine = std::move(engine_);
  {
    // Waits for a line under way; none reaches the engine after this.
    std::lock_guard log(log_mutex_);
    log_engine_ = nullptr;
  }
  changed_.notify_all();
  return engine;
}

bool EngineSlot::log_line(std::string_view line) {
  std::lock_guard log(log_mutex_);
  if (log_engine_ == nullptr) return false;
  log_engine_->log_line(line);
  return true;
}

SlotState EngineSlot::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

int EngineSlot::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::string start_failure_state(std::string_view host_name, std::string_view reason) {
  return host_app::view::json_text(host_app::view::AppState::start_failure(host_name, reason));
}

// ---- DemoEngine ----

namespace {

std::string_view yes_no(bool value) { return value ? "true" : "false"; }

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t scalar_values(std::string_view text) {
  std::size_t count = 0;
  base::utf8::Cursor cursor(text);
  while (cursor.next()) ++count;
  return count;
}

}  // namespace

DemoEngine::DemoEngine(Out out) : out_(out ? std::move(out) : Out(write_stderr)) {}

void DemoEngine::say(std::string_view what) { out_(fmt::format("demo: {}\n", what)); }

bool DemoEngine::connect(const std::string& id) {
  say(fmt::format("connect {}", id));
  return true;
}
void DemoEngine::disconnect() { say("disconnect"); }
bool DemoEngine::disconnect_device(const std::string& key) {
  say(fmt::format("disconnect_device {}", key));
  return true;
}
void DemoEngine::refresh() { say("refresh"); }
std::optional<host_app::devices::CableTarget> DemoEngine::cable_target(const std::string& id) {
  say(fmt::format("cable_target {}", id));
  return std::nullopt;
}
void DemoEngine::allow_input(bool allow) { say(fmt::format("allow_input {}", yes_no(allow))); }
void DemoEngine::pair_new_device() { say("pair_new_device"); }
void DemoEngine::cancel_pairing() { say("cancel_pairing"); }
bool DemoEngine::forget(const std::string& key) {
  say(fmt::format("forget {}", key));
  return true;
}
bool DemoEngine::choose_orientation(const std::string& device, const std::string& orientation,
                                    bool remember) {
  say(fmt::format("choose_orientation {} {} remember {}", device, orientation, yes_no(remember)));
  return true;
}
bool DemoEngine::set_device_orientation(const std::string& key, const std::string& orientation) {
  say(fmt::format("set_device_orientation {} {}", key, orientation));
  return true;
}
bool DemoEngine::turn_device(const std::string& key, const std::string& orientation) {
  say(fmt::format("turn_device {} {}", key, orientation));
  return true;
}
bool DemoEngine::set_follow_rotation(const std::string& key, bool follow) {
  say(fmt::format("set_follow_rotation {} {}", key, yes_no(follow)));
  return true;
}
bool DemoEngine::set_nickname(const std::string& key, const std::string& nickname) {
  say(fmt::format("set_nickname {} ({} characters)", key, scalar_values(nickname)));
  return true;
}
bool DemoEngine::set_favorite(const std::string& key, bool favorite) {
  say(fmt::format("set_favorite {} {}", key, yes_no(favorite)));
  return true;
}
bool DemoEngine::set_device_video(const std::string& key, const std::string& video) {
  say(fmt::format("set_device_video {} {}", key, video));
  return true;
}
bool DemoEngine::set_device_frame_rate(const std::string& key, const std::string& rate) {
  say(fmt::format("set_device_frame_rate {} {}", key, rate));
  return true;
}
void DemoEngine::log_line(std::string_view line) { say(fmt::format("log: {}", line)); }
void DemoEngine::quit() { say("quit"); }

}  // namespace desktop::engine
