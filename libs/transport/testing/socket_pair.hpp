#pragma once
// Byte streams over a Unix socketpair, standing in for cable streams and the
// accessory's bulk pipe in tests and benchmarks.

#include <utility>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "transport/stream.hpp"
#include "transport/tcp.hpp"

namespace transport::testing {

// The two connected ends of a Unix stream socketpair. TcpStream's reads and
// writes work on any stream socket.
base::Result<std::pair<tcp::TcpStream, tcp::TcpStream>, base::IoError> socket_pair();

// The two ends of a loopback TCP connection: the dialled end, then the
// accepted one.
base::Result<std::pair<tcp::TcpStream, tcp::TcpStream>, base::IoError> tcp_pair();

// One end split like a cable stream: a reader with a 50 ms read time-out, a
// writer with a 2 s write time-out, and a shutdown handle.
base::Result<stream::BoxedStream, base::IoError> boxed(tcp::TcpStream end);

// Both ends of a socketpair, each boxed.
base::Result<std::pair<stream::BoxedStream, stream::BoxedStream>, base::IoError> boxed_pair();

// A blocking TCP connection to `to` from the local address `from` (another
// loopback address such as 127.0.0.2, to stand for another machine).
base::Result<tcp::TcpStream, base::IoError> connect_from(const net::IpAddr& from, const net::SocketAddr& to);

}  // namespace transport::testing
