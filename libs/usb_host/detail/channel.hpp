#pragma once
// An unbounded channel with one receiver: senders learn when the receiver is
// gone. Used for switch requests and closed-link reports, both drained by the
// watch loop at fixed points of each pass.

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace usb_host::detail {

template <class T>
class ChannelState {
 public:
  bool send(T value) {
    std::lock_guard lock(lock_);
    if (!receiver_alive_) return false;
    queue_.push_back(std::move(value));
    return true;
  }
  std::vector<T> drain() {
    std::lock_guard lock(lock_);
    std::vector<T> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    return out;
  }
  void close_receiver() {
    std::lock_guard lock(lock_);
    receiver_alive_ = false;
    queue_.clear();
  }

 private:
  std::mutex lock_;
  std::deque<T> queue_;         // guarded by lock_
  bool receiver_alive_ = true;  // guarded by lock_
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  // False when the receiver is gone.
  bool send(T value) const { return state_->send(std::move(value)); }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (state_) state_->close_receiver();
  }
  std::vector<T> drain() { return state_->drain(); }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace usb_host::detail
