#pragma once
// The stand-in's queues from inside.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "macsim/dispatch.hpp"
#include "macsim/detail/object.hpp"

namespace macsim::detail {

// A thread that runs posted work in order. Dropping it runs what is queued,
// then joins the thread (or lets it finish alone when dropped on it).
class SerialWorker {
 public:
  explicit SerialWorker(std::string name);
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;
  ~SerialWorker();

  void post(std::function<void()> work);
  bool on_worker() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  // Shared with the thread, which may outlive the worker when the worker is
  // dropped by its own work.
  struct State {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;  // guarded by lock
    bool stopping = false;                    // guarded by lock
  };
  static void run(const std::shared_ptr<State>& state, const std::string& name);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Runs `work` later on the queue (the main queue, or a serial queue).
void post_to_queue(const void* queue, std::function<void()> work);

}  // namespace macsim::detail
