/*
 * Joins two ends of an in-process channel by giving them the same two queues in opposite roles, so
 * what one end pushes to its outbox is what the other pops from its inbox. Sending does not wait
 * for a receiver, since the queues have no size limit, while receiving waits up to its time-out.
 */
#include "transport/testing/memory.hpp"

#include <algorithm>

namespace transport::testing {

std::pair<std::shared_ptr<MemoryControl>, std::shared_ptr<MemoryControl>> MemoryControl::pair() {
  auto a = std::make_shared<Inbox<Message>>();
  auto b = std::make_shared<Inbox<Message>>();
  return {std::shared_ptr<MemoryControl>(new MemoryControl(a, b)),
          std::shared_ptr<MemoryControl>(new MemoryControl(b, a))};
}

base::Result<void, TransportError> MemoryControl::send(const Message& message) {
  if (outbox_->is_closed()) return base::Err{TransportError::closed()};
  outbox_->push(message);
  return base::ok;
}

base::Result<std::optional<MemoryControl::Message>, TransportError> MemoryControl::recv(
    std::chrono::microseconds timeout) {
  bool closed = false;
  std::optional<Message> message = inbox_->pop(timeout, &closed);
  // Set only when the queue is both closed and empty, so messages queued before close() still come
  // out first. A plain time-out leaves it false and returns an empty optional as a success.
  if (closed) return base::Err{TransportError::closed()};
  return message;
}

void MemoryControl::close() {
  inbox_->close();
  outbox_->close();
}

std::pair<std::unique_ptr<MemoryDatagram>, std::unique_ptr<MemoryDatagram>> MemoryDatagram::pair() {
  auto a = std::make_shared<Inbox<base::Bytes>>();
  auto b = std::make_shared<Inbox<base::Bytes>>();
  return {std::unique_ptr<MemoryDatagram>(new MemoryDatagram(a, b)),
          std::unique_ptr<MemoryDatagram>(new MemoryDatagram(b, a))};
}

base::Result<void, TransportError> MemoryDatagram::send(base::ByteSpan datagram) {
  if (outbox_->is_closed()) return base::Err{TransportError::closed()};
  outbox_->push(base::Bytes(datagram.begin(), datagram.end()));
  return base::ok;
}

base::Result<std::optional<std::size_t>, TransportError> MemoryDatagram::recv(base::MutableByteSpan buffer,
                                                                             std::chrono::microseconds timeout) {
  bool closed = false;
  std::optional<base::Bytes> datagram = inbox_->pop(timeout, &closed);
  if (closed) return base::Err{TransportError::closed()};
  // An empty datagram is not a time-out: it returns 0, while no datagram returns an empty
  // optional.
  if (!datagram) return std::optional<std::size_t>();
  // With 100 bytes queued and a 60-byte buffer, 60 are copied and the other 40 are gone, because
  // pop has already removed the datagram.
  std::size_t n = std::min(datagram->size(), buffer.size());
  std::copy_n(datagram->begin(), n, buffer.begin());
  return std::optional<std::size_t>(n);
}

}  // namespace transport::testing
