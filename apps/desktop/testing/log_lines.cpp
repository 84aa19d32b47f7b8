#include "desktop/testing/log_lines.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace desktop::testing {

struct LogLines::Shared {
  std::mutex mutex;
  std::condition_variable written;  // of mutex
  std::vector<std::string> lines;   // guarded by mutex
};

LogLines::LogLines() : shared_(std::make_shared<Shared>()) {}

base::LogSink LogLines::sink() const {
  return [shared = shared_](std::string_view line) {
    std::lock_guard lock(shared->mutex);
    shared->lines.emplace_back(line);
    shared->written.notify_all();
  };
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lines;
}

bool LogLines::wait_for(std::string_view line, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->written.wait_for(lock, timeout, [&] {
    return std::find(shared_->lines.begin(), shared_->lines.end(), line) != shared_->lines.end();
  });
}

}  // namespace desktop::testing
