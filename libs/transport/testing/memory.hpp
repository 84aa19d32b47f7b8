#pragma once
// In-memory channels for tests: a connected pair of control channels and a
// connected pair of datagram channels. Each end's inbox is reachable, so a
// test can take what the other end sent, alter, drop, reorder or replay it,
// and put it back.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/bytes.hpp"
#include "transport/control.hpp"
#include "transport/datagram.hpp"

namespace transport::testing {

// A queue of items with a bounded wait. Closing it makes every wait on an
// empty queue end at once.
template <class T>
class Inbox {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    ready_.notify_all();
  }
  // The oldest item; none when the time-out passed or the inbox is closed
  // and empty (`closed` tells which).
  std::optional<T> pop(std::chrono::microseconds timeout, bool* closed = nullptr) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    if (closed) *closed = closed_ && items_.empty();
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  // Everything queued, oldest first.
  std::deque<T> take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;  // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
};

// One end of an in-memory control channel pair.
class MemoryControl final : public control::ControlChannel {
 public:
  using Message = protocol::control::ControlMessage;

  static std::pair<std::shared_ptr<MemoryControl>, std::shared_ptr<MemoryControl>> pair();

  base::Result<void, TransportError> send(const Message& message) override;
  base::Result<std::optional<Message>, TransportError> recv(std::chrono::microseconds timeout) override;

  // Both ends then fail with Closed (a receiver first drains what arrived).
  void close();
  // What this end has received and not yet taken.
  Inbox<Message>& inbox() { return *inbox_; }

 private:
  MemoryControl(std::shared_ptr<Inbox<Message>> inbox, std::shared_ptr<Inbox<Message>> outbox)
      : inbox_(std::move(inbox)), outbox_(std::move(outbox)) {}
  std::shared_ptr<Inbox<Message>> inbox_;
  std::shared_ptr<Inbox<Message>> outbox_;
};

// One end of an in-memory datagram channel pair.
class MemoryDatagram final : public datagram::DatagramChannel {
 public:
  static std::pair<std::unique_ptr<MemoryDatagram>, std::unique_ptr<MemoryDatagram>> pair();

  base::Result<void, TransportError> send(base::ByteSpan datagram) override;
  base::Result<std::optional<std::size_t>, TransportError> recv(base::MutableByteSpan buffer,
                                                               std::chrono::microseconds timeout) override;
  void confirm_peer() override { confirmations_->fetch_add(1); }

  // Shared with the channel, so a test keeps them after handing the channel on.
  const std::shared_ptr<Inbox<base::Bytes>>& inbox() const { return inbox_; }
  const std::shared_ptr<std::atomic<int>>& confirmations() const { return confirmations_; }

 private:
  MemoryDatagram(std::shared_ptr<Inbox<base::Bytes>> inbox, std::shared_ptr<Inbox<base::Bytes>> outbox)
      : inbox_(std::move(inbox)), outbox_(std::move(outbox)) {}
  std::shared_ptr<Inbox<base::Bytes>> inbox_;
  std::shared_ptr<Inbox<base::Bytes>> outbox_;
  std::shared_ptr<std::atomic<int>> confirmations_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace transport::testing
