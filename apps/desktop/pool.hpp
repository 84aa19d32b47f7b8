#pragma once
// The blocking pool of the long page commands: a few threads "pool" that run
// work which may wait (a helper program, the cable-target question), each
// job's answer handed back on the main thread through `post`, so the event
// loop never waits for it.
//
// Threads: `run` from any thread. The destructor stops taking work, drops
// the jobs not yet begun, lets those under way finish and joins the threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace desktop::pool {

class Pool {
 public:
  using Post = std::function<void(std::function<void()> on_main)>;

  Pool(std::size_t threads, Post post);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // `work` on a pool thread, then `done` with its result on the main thread.
  template <class T>
  void run(std::function<T()> work, std::function<void(T)> done) {
    submit([this, work = std::move(work), done = std::move(done)]() mutable {
      auto result = std::make_shared<T>(work());
      post_([done = std::move(done), result]() mutable { done(std::move(*result)); });
    });
  }

  std::size_t threads() const { return threads_.size(); }

 private:
  void submit(std::function<void()> job);
  void serve();

  const Post post_;
  std::mutex mutex_;
  std::condition_variable wake_;              // of mutex_
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stopping_ = false;                     // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace desktop::pool
