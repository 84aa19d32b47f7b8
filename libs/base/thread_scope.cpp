#include "base/thread_scope.hpp"

#include <system_error>
#include <utility>

#include "base/thread.hpp"

namespace base {

Result<void, IoError> ThreadScope::spawn(std::string name, std::function<void()> body) {
  reap();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t = start_named(std::move(name), [body = std::move(body), done] {
      body();
      done->store(true, std::memory_order_release);
    });
    std::lock_guard lock(lock_);
    threads_.push_back(Entry{std::move(t), std::move(done)});
  } catch (const std::system_error& e) {
    return Err{IoError::from_errno(e.code().value())};
  }
  return ok;
}

std::size_t ThreadScope::reap() {
  std::list<Entry> finished;
  std::size_t running = 0;
  {
    std::lock_guard lock(lock_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), threads_, it);
      it = next;
    }
    running = threads_.size();
  }
  for (auto& e : finished) e.thread.join();
  return running;
}

void ThreadScope::join_all() {
  for (;;) {
    std::list<Entry> all;
    {
      std::lock_guard lock(lock_);
      if (threads_.empty()) return;
      all.swap(threads_);
    }
    for (auto& e : all) e.thread.join();
  }
}

}  // namespace base
