/*
 * Exercises the streams and the listener over real loopback sockets. connected supplies both ends
 * of one connection, and the tests then check the split handles, writing after the peer has
 * closed, and an accept that nobody answers.
 */
#include "transport/tcp.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace transport::tcp {
namespace {

using namespace std::chrono_literals;

std::pair<TcpStream, TcpStream> connected() {
  // Port 0 lets the kernel choose a free port, which local_addr then reports. Connecting before
  // accepting works in one thread because the kernel completes the connection in the listen queue.
  auto listener = TcpListener::bind(*net::SocketAddr::parse("127.0.0.1:0")).value();
  auto dialled = TcpStream::connect(listener.local_addr().value(), 2s).value();
  auto accepted = listener.accept(2s).value();
  EXPECT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->second, dialled.local_addr().value());
  return {std::move(accepted->first), std::move(dialled)};
}

TEST(TcpStream, SplitGivesABoundedReaderAWriterAndAShutdownThatWakesIt) {
  auto [host, device] = connected();
  auto parts = std::move(host).split().value();
  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  ASSERT_EQ(getsockopt(parts.writer.fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
  EXPECT_EQ(nodelay, 1);

  std::array<std::uint8_t, 8> buf{};
  auto idle = parts.reader.read(buf);  // the 50 ms slice passes
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().kind, base::IoKind::WouldBlock);

  ASSERT_TRUE(stream::write_all(parts.writer, base::Bytes{1, 2, 3}).ok());
  ASSERT_EQ(device.read(buf).value(), 3u);
  parts.shutdown.shutdown();
  // shutdown ends both directions, so the reader sees the end of the stream (0) instead of another
  // WouldBlock, and so does the device.
  EXPECT_EQ(parts.reader.read(buf).value(), 0u);
  EXPECT_EQ(device.read(buf).value(), 0u);
}

TEST(TcpStream, WritingToAVanishedPeerFailsWithoutASignal) {
  auto [host, device] = connected();
  // Assigning an empty handle closes the device's only descriptor.
  device = TcpStream(base::UniqueFd());
  base::Result<void, base::IoError> written = base::ok;
  // The first writes may still succeed, as the kernel buffers them before the peer's reset
  // arrives; hence the loop, capped at 10,000 writes of 1,000 bytes.
  for (int i = 0; i < 10000 && written.ok(); ++i) written = stream::write_all(host, base::Bytes(1000, 1));
  ASSERT_FALSE(written.ok());  // and the process is still here
  EXPECT_TRUE(written.error().kind == base::IoKind::BrokenPipe ||
              written.error().kind == base::IoKind::ConnectionReset)
      << written.error();
}

TEST(TcpListener, AcceptWaitsAtMostItsTimeOut) {
  auto listener = TcpListener::bind(*net::SocketAddr::parse("127.0.0.1:0")).value();
  auto none = listener.accept(10ms);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace transport::tcp
