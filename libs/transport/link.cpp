/*
 * Turns one bulk pipe into a succession of logical streams that share a single locked state. The
 * pump reads the pipe and feeds the bytes in; feeding either searches for the marker or fills the
 * open stream's buffer, which that stream's reader drains, while a new stream's id waits to be
 * taken by the owner. Writes go straight to the pipe under a lock of their own. All waiters share
 * one condition variable, so each checks its own condition again after waking. Operations name
 * their stream by id, so a late call for a closed stream cannot touch its successor.
 */
#include "transport/link.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/thread.hpp"

namespace transport::link {
namespace {

using std::chrono::microseconds;
using std::chrono::steady_clock;

// Every wait of the link re-checks its condition at least this often.
constexpr microseconds kMaxWait = std::chrono::milliseconds(50);

base::IoError broken_pipe(std::string text) {
  return base::IoError(base::IoKind::BrokenPipe, std::move(text));
}

// These kinds only mean that nothing arrived for now. The pump then checks for the end of the link
// and reads again, while any other error ends the link.
bool is_idle_read(const base::IoError& e) {
  return e.kind == base::IoKind::TimedOut || e.kind == base::IoKind::WouldBlock ||
         e.kind == base::IoKind::Interrupted;
}

}  // namespace

void Shared::feed(base::ByteSpan bytes) {
  {
    // The limit is tested once, before the push, so the buffer can pass it by nearly one whole
    // feed, up to 16384 bytes when the pump is feeding.
    std::unique_lock lock(state_lock_);
    // Back-pressure: the pump, and so the device, waits for the reader.
    while (!state_.end && state_.current && state_.current->unread.size() >= kMaxUnread)
      changed_.wait_for(lock, kMaxWait);
    // Runs at most twice: "junkSWUXhi" opens a stream on the first pass, with 8 bytes consumed,
    // and pushes "hi" on the second. The marker is pushed from the constant because its first
    // bytes may have come with an earlier feed.
    while (!bytes.empty()) {
      if (state_.current) {
        state_.current->unread.push(bytes);
        break;
      }
      if (!accept_streams_) break;
      const auto after = detail::scan_for_marker(state_.window, kMarker, bytes);
      if (!after) break;  // stray bytes: only the window remembers them
      state_.current.emplace();
      state_.current->id = state_.next_id++;
      state_.current->unread.push(kMarker);  // the stream's reader sees the whole preamble
      state_.pending = state_.current->id;
      bytes = bytes.subspan(*after);
    }
  }
  changed_.notify_all();
}

void Shared::close_stream(std::uint64_t id) {
  {
    std::lock_guard lock(state_lock_);
    if (is_open(id)) {
      state_.current.reset();
      // The search starts afresh, so bytes seen before this stream cannot join later ones to form
      // a marker.
      state_.window = detail::MarkerWindow{};
    }
    // A stream closed before anyone took it must not be handed out any more.
    if (state_.pending == id) state_.pending.reset();
  }
  // Wakes a reader of this stream and a feed stalled on its full buffer.
  changed_.notify_all();
}

// Leaves the open stream and a pending id in place, so bytes that already arrived can still be
// read after the end.
void Shared::end(std::string reason) {
  {
    std::lock_guard lock(state_lock_);
    if (!state_.end) state_.end = std::move(reason);
    ended_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

base::Result<std::optional<std::uint64_t>, base::IoError> Shared::take_pending(microseconds timeout) {
  using Taken = std::optional<std::uint64_t>;
  const auto deadline = steady_clock::now() + timeout;
  std::unique_lock lock(state_lock_);
  for (;;) {
    // Checked before the end and before the deadline, so a time-out of zero still works as a poll.
    if (state_.pending) {
      const std::uint64_t id = *state_.pending;
      state_.pending.reset();
      return Taken(id);
    }
    if (state_.end) return base::Err{broken_pipe(fmt::format("the link ended: {}", *state_.end))};
    const auto left = deadline - steady_clock::now();
    if (left <= microseconds::zero()) return Taken{};
    changed_.wait_for(lock, std::min<steady_clock::duration>(left, kMaxWait));
  }
}

base::Result<std::size_t, base::IoError> Shared::read(std::uint64_t id, base::MutableByteSpan out) {
  if (out.empty()) return std::size_t{0};
  // The deadline is fixed up front, because wake-ups meant for other waiters would otherwise
  // prolong the wait.
  const auto deadline = steady_clock::now() + kMaxWait;
  std::unique_lock lock(state_lock_);
  while (is_open(id) && state_.current->unread.empty() && !state_.end) {
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  // Buffered bytes go first even when the link has ended; 0 is reported only once they are
  // drained. Closing the stream, in contrast, discards them.
  if (is_open(id) && !state_.current->unread.empty()) {
    const std::size_t n = state_.current->unread.read(out);
    lock.unlock();
    changed_.notify_all();  // a feed waiting for room may go on
    return n;
  }
  if (is_open(id) && !state_.end)
    return base::Err{base::IoError(base::IoKind::TimedOut, "no bytes from the device yet")};
  return std::size_t{0};
}

base::Result<std::size_t, base::IoError> Shared::write(std::uint64_t id, base::ByteSpan bytes) {
  // Held for the whole write and flush, so two writes cannot interleave. The state lock is
  // released before the I/O, so feeding and reading go on while the pipe blocks.
  std::lock_guard writer_lock(writer_lock_);
  {
    std::lock_guard lock(state_lock_);
    if (state_.end) return base::Err{broken_pipe(fmt::format("the link ended: {}", *state_.end))};
    if (!is_open(id)) return base::Err{broken_pipe("this stream was closed")};
  }
  auto written = stream::write_all(*writer_, bytes);
  if (written.ok()) written = writer_->flush();
  if (written.ok()) return bytes.size();
  auto e = std::move(written).error();
  if (e.kind == base::IoKind::TimedOut || e.kind == base::IoKind::WouldBlock) {
    // The device stopped taking this stream's bytes; the link may still carry
    // the next stream.
    close_stream(id);
  } else {
    end(fmt::format("writing failed: {}", e.text));
  }
  return base::Err{std::move(e)};
}

void pump(std::shared_ptr<Shared> shared, std::unique_ptr<stream::Reader> reader) {
  base::Bytes buffer(kBulkReadSize);
  while (!shared->has_ended()) {
    auto n = reader->read(buffer);
    if (!n.ok()) {
      if (is_idle_read(n.error())) continue;
      shared->end(n.error().text);
      return;
    }
    if (*n == 0) {
      shared->end("the peer closed the link");
      return;
    }
    shared->feed(base::ByteSpan(buffer.data(), *n));
  }
}

base::Result<std::size_t, base::IoError> LinkReader::read(base::MutableByteSpan out) {
  return handle_->link().read(handle_->id(), out);
}

base::Result<std::size_t, base::IoError> LinkWriter::write(base::ByteSpan bytes) {
  return handle_->link().write(handle_->id(), bytes);
}

base::Result<StreamLink, base::IoError> StreamLink::create(std::unique_ptr<stream::Reader> reader,
                                                           std::unique_ptr<stream::Writer> writer,
                                                           bool accept_streams) {
  auto shared = std::make_shared<Shared>(std::move(writer), accept_streams);
  // The std::thread constructor throws when no thread can be started; callers get that as an
  // ordinary error result.
  try {
    std::thread thread([shared, reader = std::move(reader)]() mutable {
      base::set_thread_name("stream-link");
      pump(std::move(shared), std::move(reader));
    });
    return StreamLink(std::move(shared), std::move(thread));
  } catch (const std::system_error& e) {
    return base::Err{base::IoError::from_errno(e.code().value())};
  }
}

StreamLink::~StreamLink() {
  if (!shared_) return;  // moved from
  // The end must be set before the join, or the pump would keep looping. Streams still held
  // elsewhere stay valid, since they share ownership of the state.
  close();
  if (pump_.joinable()) pump_.join();
}

base::Result<std::optional<LinkStream>, base::IoError> StreamLink::next_stream(microseconds timeout) {
  auto id = shared_->take_pending(timeout);
  if (!id.ok()) return base::Err{std::move(id).error()};
  if (!id->has_value()) return std::optional<LinkStream>{};
  // From here the handle owns the stream: dropping the result unused closes it.
  return std::optional<LinkStream>(LinkStream(std::make_shared<StreamHandle>(shared_, **id)));
}

void StreamLink::close() {
  shared_->end("closed by this side");
}

}  // namespace transport::link
