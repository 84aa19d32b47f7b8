#pragma once
// The unreliable channel of video datagrams and their feedback.

#include <chrono>
#include <cstddef>
#include <optional>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "transport/error.hpp"

namespace transport::datagram {

// The largest datagram any channel carries.
inline constexpr std::size_t kMaxDatagram = 1200;

// A channel of datagrams of at most 1200 bytes. Owned by one holder at a time
// (std::unique_ptr) and used from the threads of one session: one thread
// receives while others send, so every operation is safe to call concurrently.
class DatagramChannel {
 public:
  virtual ~DatagramChannel() = default;

  // Sends one datagram.
  virtual base::Result<void, TransportError> send(base::ByteSpan datagram) = 0;

  // Waits at most `timeout` for one datagram and copies it into `buffer` (a
  // longer datagram is cut): the number of bytes copied, none on time-out, or
  // the error.
  virtual base::Result<std::optional<std::size_t>, TransportError> recv(
      base::MutableByteSpan buffer, std::chrono::microseconds timeout) = 0;

  // The sender of the datagram last returned by recv has proved itself (the
  // layer above accepted its contents). Channels that route by address act on
  // it; the default does nothing.
  virtual void confirm_peer() {}
};

}  // namespace transport::datagram
