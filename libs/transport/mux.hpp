#pragma once
// Control messages and video datagrams sharing one byte stream (a cable
// stream, or a TCP connection behind adb reverse).
//
//   preamble, once per side:  "SWUX" (4) | version (2) = 6
//   then records:             channel (1): 0 control, 1 datagram
//                             length (4): 1..4096 control, 1..1200 datagram
//                             payload (length): a control body (tag and
//                             fields, no frame length) or one datagram
//
// A thread "mux-reader" cuts the received stream into records and queues them;
// senders write whole records under the writer lock. The first failure ends
// the multiplexer for good and is what later receives report, after the
// entries queued before it.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "base/bytes.hpp"
#include "base/io_error.hpp"
#include "base/result.hpp"
#include "protocol/control.hpp"
#include "protocol/error.hpp"
#include "transport/control.hpp"
#include "transport/datagram.hpp"
#include "transport/error.hpp"
#include "transport/stream.hpp"

namespace transport::mux {

inline constexpr std::array<std::uint8_t, 4> kMagic = {'S', 'W', 'U', 'X'};
inline constexpr std::uint16_t kVersion = 6;
inline constexpr std::size_t kPreambleSize = 6;
inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr std::size_t kMaxControlPayload = 4096;
inline constexpr std::size_t kMaxDatagramPayload = 1200;
// What the server opens every multiplexer with.
inline constexpr std::size_t kDatagramCapacity = 4096;
inline constexpr std::size_t kControlCapacity = 196;

enum class Channel : std::uint8_t { Control = 0, Datagram = 1 };

// One received record: a control message or a datagram.
using Record = std::variant<protocol::control::ControlMessage, base::Bytes>;

// Incremental parser of the received stream: the peer's preamble, then
// records. Each check fails as soon as the bytes it needs are there.
class RecordDecoder {
 public:
  // Appends received bytes (after dropping the consumed prefix).
  void push(base::ByteSpan bytes);
  // The next record, none until one is whole, or the first rule broken. A
  // control payload that does not decode is consumed with its error.
  base::Result<std::optional<Record>, protocol::error::ProtocolError> next_record();

  bool preamble_seen() const { return preamble_seen_; }

 private:
  base::Bytes buffer_;
  std::size_t start_ = 0;  // first unconsumed byte of buffer_
  bool preamble_seen_ = false;
};

// Why a multiplexer ended; only the first cause counts.
class EndCause {
 public:
  struct Closed {};
  struct Protocol {
    protocol::error::ProtocolError error;
  };
  struct Io {
    base::IoError error;  // kind and text
  };

  EndCause(Closed v) : v_(v) {}
  EndCause(Protocol v) : v_(std::move(v)) {}
  EndCause(Io v) : v_(std::move(v)) {}
  static EndCause closed() { return Closed{}; }

  // What a receive reports once its queue is empty: Closed, Protocol, or Io
  // with a fresh I/O error of the recorded kind and text.
  TransportError to_error() const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

 private:
  std::variant<Closed, Protocol, Io> v_;
};

// A lost connection (closed kind) as TransportError::Closed, any other as Io.
using error::closed_or_io;
// A lost connection (closed kind) as EndCause::Closed, any other as Io.
EndCause end_cause_of(base::IoError e);
// A passed read time-out: kind timed out or would block.
bool is_timeout(const base::IoError& e);

// The state the two channel sides and the reader thread share.
class Shared {
 public:
  Shared(std::unique_ptr<stream::StreamShutdown> shutdown, std::unique_ptr<stream::Writer> writer,
         std::size_t datagram_capacity, std::size_t control_capacity)
      : shutdown_(std::move(shutdown)),
        writer_(std::move(writer)),
        datagram_capacity_(datagram_capacity),
        control_capacity_(control_capacity) {}

  // Writes one record. An empty or too long payload is refused (Protocol)
  // and the multiplexer goes on; a failed write ends it.
  base::Result<void, TransportError> send_record(Channel channel, base::ByteSpan payload);
  // Encodes the message straight into a control record and writes it.
  base::Result<void, TransportError> send_control(const protocol::control::ControlMessage& message);

  enum class Flow { Go, Stop };
  // Queues one received record; Stop when the reader is to stop (control
  // overflow ends the multiplexer; datagram overflow drops the newest).
  Flow deliver(Record record);

  // Ends the multiplexer (only the first cause is kept): marks it closed,
  // shuts the stream down, wakes every waiter.
  void end(EndCause cause);
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

  base::Result<std::optional<protocol::control::ControlMessage>, TransportError> recv_control(
      std::chrono::microseconds timeout);
  base::Result<std::optional<std::size_t>, TransportError> recv_datagram(base::MutableByteSpan buffer,
                                                                         std::chrono::microseconds timeout);

 private:
  base::Result<void, TransportError> write_record(base::Bytes& record);

  std::unique_ptr<stream::StreamShutdown> shutdown_;  // thread-safe by contract

  std::mutex queues_lock_;
  std::deque<protocol::control::ControlMessage> control_;  // guarded by queues_lock_
  std::deque<base::Bytes> datagrams_;                      // guarded by queues_lock_
  std::optional<EndCause> end_;                            // guarded by queues_lock_
  std::condition_variable control_ready_;
  std::condition_variable datagram_ready_;

  std::mutex writer_lock_;
  std::unique_ptr<stream::Writer> writer_;  // guarded by writer_lock_

  const std::size_t datagram_capacity_;
  const std::size_t control_capacity_;
  std::atomic<bool> closed_{false};
};

// The reader thread's loop: reads, decodes, delivers, until the end.
void read_loop(std::shared_ptr<Shared> shared, std::unique_ptr<stream::Reader> reader);

// Held by both channel sides; the last one dropped ends the multiplexer
// (EndCause::Closed) and joins the reader thread, which the shut-down stream
// frees within one read.
class Owner {
 public:
  Owner(std::shared_ptr<Shared> shared, std::thread reader)
      : shared_(std::move(shared)), reader_(std::move(reader)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner();

  Shared& shared() const { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::thread reader_;
};

// The control side; safe to share between threads.
class MuxControl final : public control::ControlChannel {
 public:
  explicit MuxControl(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  base::Result<void, TransportError> send(const protocol::control::ControlMessage& message) override;
  base::Result<std::optional<protocol::control::ControlMessage>, TransportError> recv(
      std::chrono::microseconds timeout) override;

 private:
  std::shared_ptr<Owner> owner_;
};

// The datagram side; confirm_peer does nothing (one stream, one peer).
class MuxDatagram final : public datagram::DatagramChannel {
 public:
  explicit MuxDatagram(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  base::Result<void, TransportError> send(base::ByteSpan datagram) override;
  base::Result<std::optional<std::size_t>, TransportError> recv(base::MutableByteSpan buffer,
                                                                std::chrono::microseconds timeout) override;

 private:
  std::shared_ptr<Owner> owner_;
};

// Lets the link's owner end the multiplexer at any time (EndCause::Closed).
class Closer {
 public:
  explicit Closer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void close() const { shared_->end(EndCause::closed()); }
  bool is_closed() const { return shared_->is_closed(); }

 private:
  std::shared_ptr<Shared> shared_;
};

struct MuxChannels {
  std::shared_ptr<MuxControl> control;
  std::unique_ptr<MuxDatagram> datagram;
  Closer closer;
};

// Runs the multiplexer over the split parts of a stream: writes the preamble,
// starts "mux-reader".
base::Result<MuxChannels, TransportError> open_parts(stream::BoxedStream parts, std::size_t datagram_capacity,
                                                     std::size_t control_capacity);

// Runs the multiplexer over any byte stream: a BoxedStream, or a TCP
// connection (split with no-delay, 2 s write and 50 ms read time-outs).
template <stream::SplitStream S>
base::Result<MuxChannels, TransportError> open(S stream, std::size_t datagram_capacity,
                                               std::size_t control_capacity) {
  auto parts = stream::BoxedStream::create(std::move(stream));
  if (!parts.ok()) return base::Err{TransportError::io(std::move(parts).error())};
  return open_parts(std::move(parts).value(), datagram_capacity, control_capacity);
}

}  // namespace transport::mux
