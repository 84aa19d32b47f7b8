#include "macsim/testing/main_thread.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread.hpp"
#include "macsim/control.hpp"

namespace macsim::testing {

MainThread::MainThread() {
  std::mutex lock;
  std::condition_variable ready_cv;
  bool ready = false;
  thread_ = std::thread([&] {
    base::set_thread_name("main");
    become_main_thread();
    {
      std::lock_guard guard(lock);
      ready = true;
    }
    ready_cv.notify_all();
    while (!stop_.load()) pump_main_queue(std::chrono::milliseconds(20));
    pump_main_queue(std::chrono::milliseconds(0));
  });
  std::unique_lock guard(lock);
  ready_cv.wait(guard, [&] { return ready; });
}

MainThread::~MainThread() {
  stop_.store(true);
  thread_.join();
}

std::string leftovers() {
  std::string out;
  for (const auto& [name, count] : live_objects()) out += fmt::format("{} live {}\n", count, name);
  for (const std::string& v : violations()) out += v + "\n";
  if (std::size_t n = held_listings()) out += fmt::format("{} listings held unanswered\n", n);
  for (const PowerAssertion& a : power_assertions())
    out += fmt::format("power assertion {} ({}, \"{}\") still held\n", a.id, a.type, a.name);
  return out;
}

}  // namespace macsim::testing
