#pragma once
// The ordered, reliable channel of control messages, and its plain TCP form.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.hpp"
#include "protocol/control.hpp"
#include "transport/error.hpp"
#include "transport/net.hpp"
#include "transport/stream.hpp"
#include "transport/tcp.hpp"

namespace transport::control {

// A channel that carries whole control messages in order and without loss.
// One object is shared by the threads of a session (std::shared_ptr); both
// operations are safe to call from different threads at the same time.
class ControlChannel {
 public:
  virtual ~ControlChannel() = default;

  virtual base::Result<void, TransportError> send(const protocol::control::ControlMessage& message) = 0;

  // Waits at most `timeout` for the next message: the message, none when the
  // time-out passed without a whole one, or the error.
  virtual base::Result<std::optional<protocol::control::ControlMessage>, TransportError> recv(
      std::chrono::microseconds timeout) = 0;
};

// The reading side of a TcpControl: the frame decoder and the connection
// handle used only for reading.
struct StreamReader {
  protocol::control::FrameDecoder decoder;
  tcp::TcpStream stream;
};

// The control channel over one TCP connection (the local network's port).
//
// send and recv use different locks and different handles, so a long wait in
// recv never delays a send. Senders are serialised (frames never interleave),
// and so are receivers. shutdown takes neither lock: it wakes a blocked recv
// or send from any thread. Receive errors leave the channel open; a failed
// send closes it.
class TcpControl final : public ControlChannel {
 public:
  // No-delay on, write time-out 2 s, the peer's address read, a reader handle
  // and a shutdown handle made. A failing step gives TransportError::Io and the
  // connection is closed.
  static base::Result<std::shared_ptr<TcpControl>, TransportError> create(tcp::TcpStream connection);

  base::Result<void, TransportError> send(const protocol::control::ControlMessage& message) override;
  base::Result<std::optional<protocol::control::ControlMessage>, TransportError> recv(
      std::chrono::microseconds timeout) override;

  // Marks the channel closed and shuts the connection down in both
  // directions; a blocked recv or send then returns TransportError::Closed.
  void shutdown();

  const net::SocketAddr& peer() const { return peer_; }

  TcpControl(net::SocketAddr peer, tcp::TcpStream writer, tcp::TcpStream reader, stream::TcpShutdown shutdown)
      : peer_(peer),
        writer_(std::move(writer)),
        reader_{protocol::control::FrameDecoder(), std::move(reader)},
        shutdown_handle_(std::move(shutdown)) {}

 private:
  const net::SocketAddr peer_;
  std::mutex writer_lock_;
  tcp::TcpStream writer_;  // guarded by writer_lock_
  std::mutex reader_lock_;
  StreamReader reader_;  // guarded by reader_lock_
  stream::TcpShutdown shutdown_handle_;
  std::atomic<bool> closed_{false};
};

}  // namespace transport::control
