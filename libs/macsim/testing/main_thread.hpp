#pragma once
// Test helpers for programs over the stand-in.

#include <atomic>
#include <string>
#include <thread>

namespace macsim::testing {

// A thread that becomes the stand-in's main thread and pumps the main queue
// until it is dropped, as a program's event loop would.
class MainThread {
 public:
  MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;
  ~MainThread();

  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a test left behind on the simulated Mac: live objects, main-thread
// violations, held listings and power assertions, one per line; empty when
// nothing is left.
std::string leftovers();

}  // namespace macsim::testing
