/*
 * Exercises Socket and ServiceAddress against real sockets: a scripted service on a Unix path and
 * a TCP listener on the loopback address. The tests connect, split the socket where they need its
 * parts, and watch the effects from both ends. Waits on the other side are bounded, so a broken
 * peer ends in a failure rather than a hang.
 */
#include "usbmux/socket.hpp"

#include <gtest/gtest.h>

#include <future>

#include "transport/tcp.hpp"
#include "usbmux/testing/fake_service.hpp"

namespace usbmux::socket {
namespace {

using std::chrono::milliseconds;

constexpr auto kPatience = std::chrono::seconds(10);
using usbmux::testing::FakeConnection;
using usbmux::testing::FakeService;

TEST(UsbmuxSocket, WritingToAClosedServiceFailsWithoutSigpipe) {
  FakeService service([](FakeConnection& c) { c.close(); });
  auto sock = ServiceAddress::unix_path(service.path()).connect(milliseconds(1000));
  ASSERT_TRUE(sock.ok()) << sock.error().text;
  std::uint8_t eof[1];
  // Waits for the end of the stream, so the writes below start after the service has shut down. An
  // error becomes 1 and fails the comparison too.
  ASSERT_EQ(sock->read(eof).value_or(1), 0u);  // the service has gone
  const base::Bytes chunk(65536, 0x55);
  base::Result<void, base::IoError> written = base::ok;
  // Sends at most 100 chunks of 65536 bytes, 6,553,600 in all, and stops at the first failure. If
  // a write raised SIGPIPE, its default action would kill the test binary here.
  for (int i = 0; i < 100 && written.ok(); ++i) written = transport::stream::write_all(*sock, chunk);
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().kind == base::IoKind::BrokenPipe ||
              written.error().kind == base::IoKind::ConnectionReset)
      << written.error();
}

TEST(UsbmuxSocket, UnixSplitGivesReaderWriterAndShutdown) {
  // What the service has done, for the test to wait on rather than guess.
  std::promise<void> said_hi;
  std::promise<void> saw_end;
  // Captures the promises by reference. They are declared before the service and so destroyed
  // after it, and its destructor joins the handler's thread; declaring them later would let the
  // handler use dead objects.
  FakeService service([&](FakeConnection& c) {
    c.send(base::as_bytes("hi"));
    said_hi.set_value();
    // Discards what the client writes and returns once the client's side has ended or the service
    // stops, so saw_end is not set while the connection is still in use.
    c.hold();
    saw_end.set_value();
  });
  auto sock = ServiceAddress::unix_path(service.path()).connect(milliseconds(1000));
  ASSERT_TRUE(sock.ok());
  EXPECT_EQ(sock->kind(), Socket::Kind::Unix);
  auto parts = std::move(sock).value().split();
  ASSERT_TRUE(parts.ok()) << parts.error().text;

  // The bound only ends a test whose service never ran.
  ASSERT_EQ(said_hi.get_future().wait_for(kPatience), std::future_status::ready);
  std::uint8_t buf[8];
  auto n = parts->reader.read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text;
  EXPECT_EQ(base::as_chars(base::ByteSpan(buf, *n)), "hi");
  // The reader gives up after its 50 ms slice instead of blocking.
  auto idle = parts->reader.read(buf);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().kind, base::IoKind::WouldBlock);

  ASSERT_TRUE(transport::stream::write_all(parts->writer, base::as_bytes("x")).ok());
  // Acts on the connection itself rather than on one descriptor, which is why the reader then sees
  // the end and the writer fails, though both hold handles of their own.
  parts->shutdown.shutdown();
  auto after = parts->reader.read(buf);
  EXPECT_TRUE(after.ok() && *after == 0) << "a shut-down socket reads as ended";
  EXPECT_FALSE(transport::stream::write_all(parts->writer, base::as_bytes("x")).ok());
  EXPECT_EQ(saw_end.get_future().wait_for(kPatience), std::future_status::ready) << "the service saw the shutdown";
}

TEST(UsbmuxSocket, TcpServiceAddress) {
  // Port 0 lets the system pick a free port; local_addr() then tells which one to connect to.
  auto listener = transport::tcp::TcpListener::bind(*transport::net::SocketAddr::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener.ok());
  auto local = listener->local_addr();
  ASSERT_TRUE(local.ok());
  auto address = ServiceAddress::tcp(*local);
  EXPECT_EQ(address.text(), "127.0.0.1:" + std::to_string(local->port));

  auto sock = address.connect(milliseconds(1000));
  ASSERT_TRUE(sock.ok()) << sock.error().text;
  EXPECT_EQ(sock->kind(), Socket::Kind::Tcp);
  // Connecting first works on a single thread, because the system completes the connection and
  // queues it on the listener before accept is called.
  auto accepted = listener->accept(milliseconds(1000));
  ASSERT_TRUE(accepted.ok() && accepted->has_value());

  auto parts = std::move(sock).value().split();
  ASSERT_TRUE(parts.ok()) << parts.error().text;
  ASSERT_TRUE(transport::stream::write_all(parts->writer, base::as_bytes("ping")).ok());
  std::uint8_t buf[8];
  auto& peer = (*accepted)->first;
  ASSERT_TRUE(peer.set_read_timeout(milliseconds(1000)).ok());
  auto n = peer.read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(base::as_chars(base::ByteSpan(buf, *n)), "ping");
}

TEST(UsbmuxSocket, ConnectFailures) {
  struct Case {
    const char* name;
    ServiceAddress address;
    base::IoKind kind;
  };
  // The first row fails in the system's connect call. The other two, a path of 201 bytes and an
  // empty one, are refused before a socket is made.
  const Case kCases[] = {
      {"no such path", ServiceAddress::unix_path("/nonexistent-usbmux-test/usbmuxd"), base::IoKind::NotFound},
      {"path too long", ServiceAddress::unix_path("/" + std::string(200, 'a')), base::IoKind::InvalidInput},
      {"empty path", ServiceAddress::unix_path(""), base::IoKind::InvalidInput},
  };
  for (const auto& c : kCases) {
    auto sock = c.address.connect(milliseconds(100));
    ASSERT_FALSE(sock.ok()) << c.name;
    EXPECT_EQ(sock.error().kind, c.kind) << c.name << ": " << sock.error();
  }
}

}  // namespace
}  // namespace usbmux::socket
