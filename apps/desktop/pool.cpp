#include "desktop/pool.hpp"

#include "base/thread.hpp"

namespace desktop::pool {

Pool::Pool(std::size_t threads, Post post) : post_(std::move(post)) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void Pool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void Pool::serve() {
  base::set_thread_name("pool");
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // No time-out: a job and the stop both signal, and an idle pool sleeps.
      wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace desktop::pool
