#pragma once
// An unbounded channel of many senders and one receiver. A send fails once
// the receiver is gone (the value is dropped); the receiver sees the channel
// closed once every sender is gone and the queue is empty. A weak sender
// does not keep the channel open: a receiver that holds one for handing out
// still learns when everybody else has gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace base {

template <class T>
struct ChannelState {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<T> queue;         // guarded by lock
  std::size_t senders = 0;     // guarded by lock
  bool receiver_alive = true;  // guarded by lock
};

template <class T>
class WeakSender;

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) { add(); }
  Sender(const Sender& other) : state_(other.state_) { add(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->lock);
    if (--state_->senders == 0) state_->ready.notify_all();
  }

  // False when the receiver is gone; the value is dropped then, outside the lock.
  bool send(T value) const {
    {
      std::lock_guard lock(state_->lock);
      if (state_->receiver_alive) {
        state_->queue.push_back(std::move(value));
        state_->ready.notify_one();
        return true;
      }
    }
    return false;
  }

 private:
  friend class WeakSender<T>;
  struct Counted {};
  // Takes over a count already made under the lock.
  Sender(std::shared_ptr<ChannelState<T>> state, Counted) : state_(std::move(state)) {}

  void add() {
    std::lock_guard lock(state_->lock);
    ++state_->senders;
  }
  std::shared_ptr<ChannelState<T>> state_;
};

// A sender that counts for nothing until it is upgraded.
template <class T>
class WeakSender {
 public:
  explicit WeakSender(const Sender<T>& sender) : state_(sender.state_) {}

  // A counted sender while at least one other sender lives; none once the
  // channel has closed for the receiver.
  std::optional<Sender<T>> upgrade() const {
    std::lock_guard lock(state_->lock);
    if (state_->senders == 0) return std::nullopt;
    ++state_->senders;
    return Sender<T>(state_, typename Sender<T>::Counted{});
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

struct Closed {};
struct TimedOut {};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->lock);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
  }

  // The next value, or none when nothing is waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->lock);
    return pop();
  }

  std::variant<T, TimedOut, Closed> recv(std::chrono::microseconds timeout) {
    std::unique_lock lock(state_->lock);
    state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (auto v = pop()) return std::move(*v);
    if (state_->senders == 0) return Closed{};
    return TimedOut{};
  }

 private:
  std::optional<T> pop() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return v;
  }
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace base
