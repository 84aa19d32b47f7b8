#pragma once
// UDP sockets and the video channel of a device on the local network.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/fd.hpp"
#include "base/io_error.hpp"
#include "base/result.hpp"
#include "transport/datagram.hpp"
#include "transport/error.hpp"
#include "transport/net.hpp"

namespace transport::udp {

// A bound UDP socket. Safe to use from several threads (each call is one
// system call); options belong to the socket.
class UdpSocket {
 public:
  explicit UdpSocket(base::UniqueFd fd) : fd_(std::move(fd)) {}

  // A socket of the address's family bound to it, with the system's buffers.
  static base::Result<UdpSocket, base::IoError> bind(const net::SocketAddr& local);

  base::Result<net::SocketAddr, base::IoError> local_addr() const;
  // None waits for ever; a zero duration is refused (InvalidInput).
  base::Result<void, base::IoError> set_read_timeout(std::optional<std::chrono::microseconds> timeout);
  base::Result<std::size_t, base::IoError> send_to(base::ByteSpan datagram, const net::SocketAddr& to);
  // One datagram (cut to the buffer) and its source. A passed read time-out
  // is IoKind::WouldBlock.
  base::Result<std::pair<std::size_t, net::SocketAddr>, base::IoError> recv_from(
      base::MutableByteSpan buffer);

  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

// Both socket buffers are asked for this much.
inline constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

// A UDP socket of the address's family with 4 MiB receive and send buffers
// (a refused size is ignored), bound to the address.
base::Result<UdpSocket, base::IoError> bind_with_buffers(const net::SocketAddr& local);

// The video channel of one device on the local network. It knows the device's
// IP (from its TCP connection) but not its UDP port: it returns only datagrams
// from that IP, remembers where the last one came from, and sends only to an
// address the layer above confirmed (confirm_peer after a datagram proved
// genuine), so a forged datagram never redirects the video.
//
// All operations may be called concurrently: one thread receives while
// others send. No lock is held while the socket blocks.
class UdpChannel final : public datagram::DatagramChannel {
 public:
  // Binds `local` (the listener's IP, port 0) for a client at `client_ip`; an
  // IPv4-mapped client IP is kept as the IPv4 address.
  static base::Result<std::unique_ptr<UdpChannel>, TransportError> bind_host(const net::SocketAddr& local,
                                                                             const net::IpAddr& client_ip);

  // The local address, whose port the device is told.
  base::Result<net::SocketAddr, TransportError> local_addr() const;

  // TransportError::NoPeer until a peer was confirmed. A full socket buffer
  // drops the datagram and counts as success.
  base::Result<void, TransportError> send(base::ByteSpan datagram) override;
  // Datagrams from any other IP are dropped; the source port is not compared.
  base::Result<std::optional<std::size_t>, TransportError> recv(base::MutableByteSpan buffer,
                                                                std::chrono::microseconds timeout) override;
  // The source of the last datagram recv returned becomes the destination of
  // sends; without one nothing changes.
  void confirm_peer() override;

  const net::IpAddr& client_ip() const { return client_ip_; }

  UdpChannel(UdpSocket socket, const net::IpAddr& client_ip)
      : client_ip_(client_ip.to_canonical()), socket_(std::move(socket)) {}

 private:
  const net::IpAddr client_ip_;
  std::mutex peer_lock_;
  std::optional<net::SocketAddr> peer_;  // guarded by peer_lock_
  std::mutex last_source_lock_;
  std::optional<net::SocketAddr> last_source_;  // guarded by last_source_lock_
  std::mutex read_timeout_lock_;
  std::optional<std::chrono::microseconds> read_timeout_;  // guarded by read_timeout_lock_
  UdpSocket socket_;
};

}  // namespace transport::udp
