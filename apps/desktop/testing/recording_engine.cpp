#include "desktop/testing/recording_engine.hpp"

namespace desktop::testing {

bool RecordingEngine::Shared::wait(const std::function<bool()>& done, std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, timeout, done);
}

std::vector<std::string> RecordingEngine::Shared::calls_copy() {
  std::lock_guard lock(mutex);
  return calls;
}

bool RecordingEngine::note(std::string call) {
  std::lock_guard lock(s_->mutex);
  s_->calls.push_back(std::move(call));
  s_->changed.notify_all();
  return s_->answer;
}

std::optional<host_app::devices::CableTarget> RecordingEngine::cable_target(const std::string& id) {
  std::unique_lock lock(s_->mutex);
  s_->calls.push_back("cable_target " + id);
  s_->changed.notify_all();
  if (s_->cable_waits_for_log) {
    const std::size_t seen = s_->log.size();
    if (!s_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return s_->log.size() > seen; }))
      return std::nullopt;
  }
  return host_app::devices::CableTarget{"Tab", "USB\\VID_18D1", false};
}

void RecordingEngine::log_line(std::string_view line) {
  std::lock_guard lock(s_->mutex);
  s_->log.emplace_back(line);
  s_->calls.push_back("log " + std::string(line));
  s_->changed.notify_all();
}

void RecordingEngine::quit() {
  std::lock_guard lock(s_->mutex);
  s_->calls.push_back("quit");
  s_->quit = true;
  s_->changed.notify_all();
}

}  // namespace desktop::testing
