#pragma once
// Where a capture stream leaves its newest frame for the pipeline. The
// stream's queue publishes frames and reports the stream's end; the pipeline
// thread takes the newest one, waiting for it with a time limit. Only the
// newest frame is kept: one published before the previous was taken
// replaces it and is counted. The first failure stays and wins over any
// frame.
//
// Any thread may call any operation; they meet under one mutex. Frames are
// copied out (a copy of a frame must be cheap: a retained buffer, not its
// pixels); a replaced frame is released outside the mutex.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.hpp"
#include "macos_host/stream_error.hpp"

namespace macos_host::frame_slot {

using stream_error::StreamFailure;

template <class Frame>
struct SlotState {
  std::optional<StreamFailure> failure;  // the first one reported
  std::optional<Frame> frame;            // the newest
  bool fresh = false;                    // the newest has not been taken
  std::uint64_t replaced = 0;            // frames replaced while still fresh
};

template <class Frame>
class FrameSlot {
 public:
  using Taken = base::Result<std::optional<Frame>, StreamFailure>;

  void publish(Frame frame) {
    std::optional<Frame> old;
    {
      std::lock_guard lock(mutex_);
      if (state_.fresh) ++state_.replaced;
      old = std::exchange(state_.frame, std::move(frame));
      state_.fresh = true;
    }
    changed_.notify_all();
  }

  void fail(StreamFailure failure) {
    {
      std::lock_guard lock(mutex_);
      if (!state_.failure) state_.failure = std::move(failure);
    }
    changed_.notify_all();
  }

  // The stored failure, or the newest frame again (none before the first).
  Taken current() {
    std::lock_guard lock(mutex_);
    if (state_.failure) return base::Err{*state_.failure};
    state_.fresh = false;
    return state_.frame;
  }

  // The stored failure, a fresh frame, or none once `timeout` passed.
  Taken wait_new(std::chrono::microseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (state_.failure) return base::Err{*state_.failure};
      if (state_.fresh) {
        state_.fresh = false;
        return state_.frame;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::optional<Frame>();
      changed_.wait_until(lock, deadline);
    }
  }

  std::uint64_t replaced() const {
    std::lock_guard lock(mutex_);
    return state_.replaced;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  SlotState<Frame> state_;  // guarded by mutex_
};

}  // namespace macos_host::frame_slot
