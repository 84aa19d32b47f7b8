/*
 * Carries control messages as frames over one TCP connection, using separate handles for writing,
 * reading and shutting down. send encodes a message and writes the whole frame under the writer
 * lock. recv, under its own lock, alternates between asking the decoder for a message and reading
 * the socket in short slices, until a message, an error or the deadline ends it. The two sides
 * share closed_, which a failed write or shutdown sets.
 */
#include "transport/control.hpp"

#include <algorithm>
#include <array>

namespace transport::control {
namespace {

using std::chrono::microseconds;
using std::chrono::steady_clock;

// The longest a receiver sleeps in the socket before it looks at `closed`.
constexpr microseconds kMaxSlice = std::chrono::milliseconds(50);
constexpr std::size_t kReadBuffer = 4096;

}  // namespace

base::Result<std::shared_ptr<TcpControl>, TransportError> TcpControl::create(tcp::TcpStream connection) {
  // Every early return drops (closes) the handles made so far.
  auto io = [](base::IoError e) { return base::Err{TransportError::io(std::move(e))}; };
  if (auto r = connection.set_nodelay(true); !r.ok()) return io(std::move(r).error());
  if (auto r = connection.set_write_timeout(tcp::kWriteTimeout); !r.ok()) return io(std::move(r).error());
  auto peer = connection.peer_addr();
  if (!peer.ok()) return io(std::move(peer).error());
  auto reader = connection.try_clone();
  if (!reader.ok()) return io(std::move(reader).error());
  auto shutdown = connection.try_clone();
  if (!shutdown.ok()) return io(std::move(shutdown).error());
  return std::make_shared<TcpControl>(*peer, std::move(connection), std::move(reader).value(),
                                      stream::TcpShutdown(std::move(shutdown).value().into_fd()));
}

base::Result<void, TransportError> TcpControl::send(const protocol::control::ControlMessage& message) {
  // Encoding comes before any write, so a message that cannot be encoded leaves the channel open.
  auto frame = protocol::control::encode_frame(message);
  if (!frame.ok()) return base::Err{TransportError::protocol(std::move(frame).error())};
  if (closed_.load(std::memory_order_acquire)) return base::Err{TransportError::closed()};

  base::Result<void, base::IoError> written = base::ok;
  {
    std::lock_guard lock(writer_lock_);
    written = stream::write_all(writer_, *frame);
  }
  if (written.ok()) return base::ok;
  // A half-written frame cannot be taken back: the channel is lost.
  closed_.store(true, std::memory_order_release);
  // closed_ is set first, so a receiver woken by this call already finds it set.
  shutdown_handle_.shutdown();
  return base::Err{error::closed_or_io(std::move(written).error())};
}

base::Result<std::optional<protocol::control::ControlMessage>, TransportError> TcpControl::recv(
    microseconds timeout) {
  using Received = std::optional<protocol::control::ControlMessage>;
  std::lock_guard lock(reader_lock_);
  // The clock starts once the lock is held, so time spent queueing behind another receiver is not
  // counted.
  const auto deadline = steady_clock::now() + timeout;
  std::array<std::uint8_t, kReadBuffer> buffer;
  for (;;) {
    // The decoder is asked before closed_ and the deadline, because one read can bring several
    // frames; those already held are delivered even after a close or with a zero time-out.
    auto next = reader_.decoder.next_message();
    if (!next.ok()) return base::Err{TransportError::protocol(std::move(next).error())};
    if (next->has_value()) return Received(std::move(*next));
    if (closed_.load(std::memory_order_acquire)) return base::Err{TransportError::closed()};

    const auto left = std::chrono::duration_cast<microseconds>(deadline - steady_clock::now());
    if (left <= microseconds::zero()) return Received{};
    // At most 50 ms, so `closed` is seen soon even without a shutdown.
    const microseconds slice = std::clamp(left, microseconds(1000), kMaxSlice);
    if (auto r = reader_.stream.set_read_timeout(slice); !r.ok())
      return base::Err{TransportError::io(std::move(r).error())};

    auto n = reader_.stream.read(buffer);
    if (n.ok()) {
      if (*n == 0) return base::Err{TransportError::closed()};
      reader_.decoder.push(std::span<const std::uint8_t>(buffer.data(), *n));
      continue;
    }
    const auto kind = n.error().kind;
    // These end only the slice; the next pass checks closed_ and the deadline again.
    if (kind == base::IoKind::WouldBlock || kind == base::IoKind::TimedOut ||
        kind == base::IoKind::Interrupted)
      continue;
    return base::Err{error::closed_or_io(std::move(n).error())};
  }
}

void TcpControl::shutdown() {
  closed_.store(true, std::memory_order_release);
  shutdown_handle_.shutdown();
}

}  // namespace transport::control
