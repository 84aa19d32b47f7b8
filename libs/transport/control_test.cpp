#include "transport/control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "transport/tcp.hpp"

namespace transport::control {
namespace {

using namespace std::chrono_literals;
using protocol::control::ControlMessage;
using protocol::control::Sealed;
using Kind = TransportError::Kind;

// A sealed message whose payload names its sender and sequence number and
// whose length varies, so interleaved or cut frames cannot go unnoticed.
ControlMessage numbered(std::uint32_t sender, std::uint32_t seq) {
  base::Bytes payload;
  base::ByteWriter w(payload);
  w.u32(sender).u32(seq);
  const std::size_t filler = 17 + (seq * 131 + sender * 17) % 2000;
  for (std::size_t i = 0; i < filler; ++i) w.u8(static_cast<std::uint8_t>(seq + i));
  return Sealed{payload};
}

std::pair<std::uint32_t, std::uint32_t> number_of(const ControlMessage& m) {
  const auto& payload = std::get<Sealed>(m).payload;
  base::ByteReader r(payload);
  const auto sender = r.u32().value();
  const auto seq = r.u32().value();
  return {sender, seq};
}

base::Bytes frame(const ControlMessage& m) {
  return protocol::control::encode_frame(m).value();
}

// A connected pair on loopback: `host` is the channel under test, `device`
// the raw peer.
struct Connection {
  std::shared_ptr<TcpControl> host;
  tcp::TcpStream device{base::UniqueFd()};
};

Connection connect_pair() {
  auto listener = tcp::TcpListener::bind(*net::SocketAddr::parse("127.0.0.1:0")).value();
  auto device = tcp::TcpStream::connect(listener.local_addr().value(), 2s).value();
  // No connection throws here, failing the test, rather than reading nothing.
  auto accepted = listener.accept(2s).value().value();
  auto host = TcpControl::create(std::move(accepted.first)).value();
  return Connection{std::move(host), std::move(device)};
}

void write_raw(tcp::TcpStream& s, base::ByteSpan bytes) {
  ASSERT_TRUE(stream::write_all(s, bytes).ok());
}

ControlMessage must_recv(ControlChannel& c, std::chrono::microseconds timeout = 5s) {
  auto r = c.recv(timeout);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  EXPECT_TRUE(r.ok() && r->has_value()) << "timed out";
  if (!r.ok() || !r->has_value()) return protocol::control::Empty{};
  return std::move(**r);
}

TEST(TcpControl, ConcurrentSendersNeverInterleaveWhileAReceiverWaits) {
  auto c = connect_pair();
  auto device = TcpControl::create(std::move(c.device)).value();
  constexpr std::uint32_t kSenders = 4;
  constexpr std::uint32_t kEach = 1000;

  std::vector<std::uint32_t> next(kSenders, 0);
  std::atomic<bool> receiver_failed{false};
  std::thread receiver([&] {
    for (std::uint32_t got = 0; got < kSenders * kEach; ++got) {
      auto r = c.host->recv(10s);
      if (!r.ok() || !r->has_value()) {
        receiver_failed = true;
        return;
      }
      const auto [sender, seq] = number_of(**r);
      // Intact (same bytes as sent) and in each sender's order.
      if (sender >= kSenders || seq != next[sender] || **r != numbered(sender, seq)) {
        receiver_failed = true;
        return;
      }
      ++next[sender];
    }
  });
  std::vector<std::thread> senders;
  for (std::uint32_t s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (std::uint32_t i = 0; i < kEach; ++i) ASSERT_TRUE(device->send(numbered(s, i)).ok());
    });
  for (auto& t : senders) t.join();
  receiver.join();
  EXPECT_FALSE(receiver_failed);
  EXPECT_THAT(next, ::testing::Each(kEach));
}

TEST(TcpControl, ShutdownFreesABlockedReceiveAndRefusesSends) {
  auto c = connect_pair();
  std::atomic<bool> returned{false};
  base::Result<std::optional<ControlMessage>, TransportError> result = std::optional<ControlMessage>{};
  std::thread receiver([&] {
    result = c.host->recv(30s);
    returned = true;
  });
  // Let the receiver block in the socket first.
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  c.host->shutdown();
  receiver.join();
  // Freed by the shutdown, not by its 30 s; the rest is how busy the machine is.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), Kind::Closed);

  auto sent = c.host->send(numbered(0, 0));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), Kind::Closed);
  // Nothing was written: the device sees only the end of the stream.
  std::array<std::uint8_t, 16> buf{};
  EXPECT_EQ(c.device.read(buf).value_or(99), 0u);
}

TEST(TcpControl, AResetConnectionIsClosed) {
  auto c = connect_pair();
  const linger abort_on_close{1, 0};
  ASSERT_EQ(setsockopt(c.device.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
  c.device = tcp::TcpStream(base::UniqueFd());  // close: sends RST
  auto r = c.host->recv(5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Closed) << r.error().text();
}

TEST(TcpControl, PeerThatEndsTheStreamIsClosedButTheChannelStaysOpen) {
  auto c = connect_pair();
  write_raw(c.device, frame(numbered(1, 1)));
  ::shutdown(c.device.fd(), SHUT_WR);  // half-close: the device still reads
  EXPECT_EQ(must_recv(*c.host), numbered(1, 1));
  auto r = c.host->recv(5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Closed);
  // A receive error leaves the channel to the caller: sends still go out.
  ASSERT_TRUE(c.host->send(numbered(2, 2)).ok());
  const base::Bytes want = frame(numbered(2, 2));
  base::Bytes got(want.size());
  std::size_t have = 0;
  while (have < got.size()) {
    auto n = c.device.read(base::MutableByteSpan(got).subspan(have));
    ASSERT_TRUE(n.ok() && *n > 0);
    have += *n;
  }
  EXPECT_EQ(got, want);
}

TEST(TcpControl, FramesAreReturnedWholeHoweverTheyArrive) {
  auto c = connect_pair();
  // Two frames in one segment: two receives, the second from the decoder.
  base::Bytes two = frame(numbered(0, 1));
  const base::Bytes second = frame(numbered(0, 2));
  two.insert(two.end(), second.begin(), second.end());
  write_raw(c.device, two);
  EXPECT_EQ(must_recv(*c.host), numbered(0, 1));
  c.device.shutdown();  // a read now would see the end
  EXPECT_EQ(must_recv(*c.host, 0us), numbered(0, 2));

  // A zero time-out never reads the socket: nothing complete gives none.
  auto c2 = connect_pair();
  write_raw(c2.device, frame(numbered(0, 3)));
  std::this_thread::sleep_for(20ms);  // the frame is in the host's socket
  auto none = c2.host->recv(0us);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(must_recv(*c2.host), numbered(0, 3));

  // A frame cut into one-byte segments is returned at its last byte.
  const base::Bytes cut = frame(numbered(0, 4));
  std::thread writer([&] {
    for (std::uint8_t b : cut) {
      write_raw(c2.device, base::ByteSpan(&b, 1));
      std::this_thread::sleep_for(100us);
    }
  });
  EXPECT_EQ(must_recv(*c2.host), numbered(0, 4));
  writer.join();
}

TEST(TcpControl, ABodyThatDoesNotDecodeIsReportedAndTheNextFrameFollows) {
  auto c = connect_pair();
  // A frame of length 1 whose body is the undefined tag 0x21.
  const base::Bytes bad = {0x00, 0x00, 0x00, 0x01, 0x21};
  write_raw(c.device, bad);
  write_raw(c.device, frame(numbered(3, 3)));
  auto r = c.host->recv(5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "protocol error: unknown control message type 0x21");
  EXPECT_EQ(must_recv(*c.host), numbered(3, 3));
}

TEST(TcpControl, AMessageThatCannotBeEncodedWritesNothing) {
  auto c = connect_pair();
  auto r = c.host->send(Sealed{base::Bytes(16, 0)});  // too short to be sealed
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Protocol);
  EXPECT_TRUE(c.host->send(numbered(0, 0)).ok());  // the channel goes on
}

TEST(TcpControl, APeerThatStopsReadingLosesTheChannelAfterTheWriteTimeOut) {
  auto c = connect_pair();
  // Two frames arrive in one segment; the first is taken, the second waits in
  // the decoder.
  base::Bytes two = frame(numbered(5, 1));
  const base::Bytes second = frame(numbered(5, 2));
  two.insert(two.end(), second.begin(), second.end());
  write_raw(c.device, two);
  EXPECT_EQ(must_recv(*c.host), numbered(5, 1));

  // The device never reads: the socket buffers fill, then a send stalls.
  const auto start = std::chrono::steady_clock::now();
  base::Result<void, TransportError> sent = base::ok;
  for (std::uint32_t i = 0; sent.ok(); ++i) sent = c.host->send(numbered(6, i));
  const auto stalled = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(sent.error().kind(), Kind::Io) << sent.error().text();
  EXPECT_GE(stalled, 1500ms);

  auto again = c.host->send(numbered(6, 0));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), Kind::Closed);
  // What the decoder already holds is still delivered, then the end.
  EXPECT_EQ(must_recv(*c.host), numbered(5, 2));
  auto after = c.host->recv(1s);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind(), Kind::Closed);
}

}  // namespace
}  // namespace transport::control
