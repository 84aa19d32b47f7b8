#include "macos_host/testing/captured_lines.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace macos_host::testing {

struct CapturedLines::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;  // guarded by mutex
};

CapturedLines::CapturedLines()
    : shared_(std::make_shared<Shared>()), scope_([shared = shared_](std::string_view line) {
        {
          std::lock_guard lock(shared->mutex);
          shared->lines.emplace_back(line);
        }
        shared->changed.notify_all();
      }) {}

CapturedLines::~CapturedLines() = default;

std::vector<std::string> CapturedLines::lines() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lines;
}

bool CapturedLines::wait_for(const std::function<bool(std::string_view)>& match,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout,
                                   [&] { return std::any_of(shared_->lines.begin(), shared_->lines.end(), match); });
}

bool CapturedLines::wait_for_line(std::string_view line, std::chrono::milliseconds timeout) const {
  return wait_for([line](std::string_view l) { return l == line; }, timeout);
}

}  // namespace macos_host::testing
