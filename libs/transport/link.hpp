#pragma once
// The USB accessory's bulk pipe pair as a sequence of logical byte streams,
// one open at a time. A stream has no header of its own: while none is open,
// the link watches the incoming bytes for the marker "SWUX" (the start of a
// multiplexer preamble), and the marker opens the next stream, whose reader
// sees the marker and everything after it. The host closes a stream by
// dropping all its parts (or shutting it down); the device opens the next one
// with a new preamble.
//
// Threads: "stream-link" reads the bulk pipe (one per link); the owner calls
// next_stream; each stream's reader and writer live on their own threads.
// Locks: the writer lock (one bulk write and flush) is taken before the state
// lock, and the state lock is never held during bulk I/O.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/bytes.hpp"
#include "base/io_error.hpp"
#include "base/result.hpp"
#include "transport/detail/marker.hpp"
#include "transport/detail/ring_buffer.hpp"
#include "transport/stream.hpp"

namespace transport::link {

inline constexpr std::array<std::uint8_t, 4> kMarker = {'S', 'W', 'U', 'X'};
// Unread bytes of the open stream at which the bulk pipe stops being read.
inline constexpr std::size_t kMaxUnread = 1 << 20;
inline constexpr std::size_t kBulkReadSize = 16384;

struct OpenStream {
  detail::RingBuffer unread;
  std::uint64_t id = 0;
};

struct State {
  std::optional<std::uint64_t> pending;  // opened, not yet handed out
  detail::MarkerWindow window;
  std::optional<OpenStream> current;
  std::optional<std::string> end;  // the first end reason
  std::uint64_t next_id = 0;
};

class Shared {
 public:
  Shared(std::unique_ptr<stream::Writer> writer, bool accept_streams)
      : writer_(std::move(writer)), accept_streams_(accept_streams) {}

  // Bytes read from the device: into the open stream (waiting while it holds
  // 1 MiB unread), or scanned for the marker that opens the next stream.
  void feed(base::ByteSpan bytes);
  // Closes the stream with this id if it is open or pending; a stale id
  // changes nothing.
  void close_stream(std::uint64_t id);
  // Ends the link; only the first reason is kept.
  void end(std::string reason);
  bool has_ended() const { return ended_.load(std::memory_order_acquire); }

  base::Result<std::optional<std::uint64_t>, base::IoError> take_pending(std::chrono::microseconds timeout);
  base::Result<std::size_t, base::IoError> read(std::uint64_t id, base::MutableByteSpan out);
  base::Result<std::size_t, base::IoError> write(std::uint64_t id, base::ByteSpan bytes);

  // Locks the state.
  std::unique_lock<std::mutex> state() { return std::unique_lock(state_lock_); }

 private:
  bool is_open(std::uint64_t id) const { return state_.current && state_.current->id == id; }

  std::mutex state_lock_;
  State state_;  // guarded by state_lock_
  std::condition_variable changed_;
  std::atomic<bool> ended_{false};  // mirrors state_.end for the pump

  std::mutex writer_lock_;                  // taken before state_lock_
  std::unique_ptr<stream::Writer> writer_;  // guarded by writer_lock_

  const bool accept_streams_;
};

// The "stream-link" thread: reads the bulk pipe until the link ends.
void pump(std::shared_ptr<Shared> shared, std::unique_ptr<stream::Reader> reader);

// One logical stream; closes it when the last of its parts is dropped.
class StreamHandle {
 public:
  StreamHandle(std::shared_ptr<Shared> link, std::uint64_t id) : link_(std::move(link)), id_(id) {}
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;
  ~StreamHandle() { link_->close_stream(id_); }

  Shared& link() const { return *link_; }
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<Shared> link_;
  std::uint64_t id_;
};

// Waits at most 50 ms: bytes, end of stream once the stream was closed or the
// link ended and nothing is left, or IoKind::TimedOut.
class LinkReader final : public stream::Reader {
 public:
  explicit LinkReader(std::shared_ptr<StreamHandle> handle) : handle_(std::move(handle)) {}
  base::Result<std::size_t, base::IoError> read(base::MutableByteSpan out) override;

 private:
  std::shared_ptr<StreamHandle> handle_;
};

// Writes and flushes the whole buffer to the bulk pipe; only the open stream
// may write. A bulk time-out closes this stream only; any other failure ends
// the link.
class LinkWriter final : public stream::Writer {
 public:
  explicit LinkWriter(std::shared_ptr<StreamHandle> handle) : handle_(std::move(handle)) {}
  base::Result<std::size_t, base::IoError> write(base::ByteSpan bytes) override;

 private:
  std::shared_ptr<StreamHandle> handle_;
};

// Closes the stream.
class LinkShutdown final : public stream::StreamShutdown {
 public:
  explicit LinkShutdown(std::shared_ptr<StreamHandle> handle) : handle_(std::move(handle)) {}
  void shutdown() override { handle_->link().close_stream(handle_->id()); }

 private:
  std::shared_ptr<StreamHandle> handle_;
};

struct LinkParts {
  LinkReader reader;
  LinkWriter writer;
  LinkShutdown shutdown;
};

class LinkStream {
 public:
  explicit LinkStream(std::shared_ptr<StreamHandle> handle) : handle_(std::move(handle)) {}
  std::uint64_t id() const { return handle_->id(); }
  // Cannot fail.
  base::Result<LinkParts, base::IoError> split() && {
    return LinkParts{LinkReader(handle_), LinkWriter(handle_), LinkShutdown(handle_)};
  }

 private:
  std::shared_ptr<StreamHandle> handle_;
};

static_assert(stream::SplitStream<LinkStream>);

// The owner's handle of a link. Dropping it ends the link ("closed by this
// side") and joins "stream-link", which stops after its current bulk read.
class StreamLink {
 public:
  // Starts "stream-link" over the bulk reader. With accept_streams false,
  // bytes outside a stream are dropped and no stream ever opens.
  static base::Result<StreamLink, base::IoError> create(std::unique_ptr<stream::Reader> reader,
                                                        std::unique_ptr<stream::Writer> writer,
                                                        bool accept_streams);

  StreamLink(StreamLink&&) noexcept = default;
  StreamLink& operator=(StreamLink&&) = delete;
  ~StreamLink();

  // Waits at most the time-out for a stream the device opened: the stream,
  // none on time-out, or BrokenPipe "the link ended: {}" once the link ended
  // and no stream is pending (a pending one is still handed out).
  base::Result<std::optional<LinkStream>, base::IoError> next_stream(std::chrono::microseconds timeout);

  // Ends the link: "closed by this side".
  void close();

 private:
  StreamLink(std::shared_ptr<Shared> shared, std::thread pump)
      : shared_(std::move(shared)), pump_(std::move(pump)) {}

  std::shared_ptr<Shared> shared_;
  std::thread pump_;
};

}  // namespace transport::link
