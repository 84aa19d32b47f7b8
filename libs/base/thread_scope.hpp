#pragma once
// Threads that must all end before their starter goes on. Threads that have
// finished are joined at each spawn, so a long-lived scope holds only the
// threads still running. Used by one owner thread; the threads' bodies may
// spawn into it too.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/io_error.hpp"
#include "base/result.hpp"

namespace base {

class ThreadScope {
 public:
  ThreadScope() = default;
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
  ~ThreadScope() { join_all(); }

  // Starts a named thread running `body`, or gives the system's error.
  base::Result<void, base::IoError> spawn(std::string name, std::function<void()> body);
  // Joins the threads that have finished; gives how many still run.
  std::size_t reap();
  void join_all();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex lock_;
  std::list<Entry> threads_;  // guarded by lock_
};

}  // namespace base
