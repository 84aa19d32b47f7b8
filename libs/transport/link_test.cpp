/*
 * Tests the link on two levels. The first tests drive the shared state directly and feed it by
 * hand, so the split of reads, the stall at the limit and failures of the bulk writer can be set
 * exactly. The later ones run the real pump thread over a socket pair, with the test playing the
 * device, and end with a multiplexer on top. Throughout, a stream stays open only as long as some
 * part or handle of it is alive, so the lifetime of the local variables is part of each scenario.
 */
#include "transport/link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "transport/mux.hpp"
#include "transport/testing/socket_pair.hpp"

namespace transport::link {
namespace {

using namespace std::chrono_literals;

// Takes the left side by value and appends to that copy, so constants such as the stream bytes
// below can be reused.
base::Bytes operator+(base::Bytes a, const base::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
base::Bytes text(std::string_view s) {
  return base::Bytes(s.begin(), s.end());
}

// A bulk writer that keeps what it is given, or fails as told.
class FakeBulkWriter final : public stream::Writer {
 public:
  explicit FakeBulkWriter(std::shared_ptr<base::Bytes> out, std::optional<base::IoError> failure = {})
      : out_(std::move(out)), failure_(std::move(failure)) {}
  base::Result<std::size_t, base::IoError> write(base::ByteSpan bytes) override {
    // A configured failure is returned on every write, and nothing is stored.
    if (failure_) return base::Err{*failure_};
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    return bytes.size();
  }

 private:
  std::shared_ptr<base::Bytes> out_;
  std::optional<base::IoError> failure_;
};

std::shared_ptr<Shared> make_shared_link(bool accept_streams = true,
                                         std::optional<base::IoError> failure = {}) {
  // Nobody else holds the output buffer, so tests built on this see only the results of writes,
  // not the bytes.
  return std::make_shared<Shared>(std::make_unique<FakeBulkWriter>(std::make_shared<base::Bytes>(), failure),
                                  accept_streams);
}

// Reads exactly n bytes of a stream.
base::Bytes read_exactly(stream::Reader& reader, std::size_t n) {
  base::Bytes out(n);
  std::size_t have = 0;
  // Time-outs are retried without limit, while the end of the stream or another error returns what
  // has arrived so far. Asking for more than was sent would therefore hang while the stream and
  // the link stay open.
  while (have < n) {
    auto got = reader.read(base::MutableByteSpan(out).subspan(have));
    if (got.ok() && *got == 0) break;
    if (got.ok())
      have += *got;
    else if (got.error().kind != base::IoKind::TimedOut)
      break;
  }
  out.resize(have);
  return out;
}

std::uint64_t must_take(Shared& link) {
  // No wait is needed, as the feed has already run on the calling thread. On failure the returned
  // id is one that no stream here has, so the test goes on without reading an empty optional.
  auto id = link.take_pending(0us);
  EXPECT_TRUE(id.ok() && id->has_value());
  return id.ok() && id->has_value() ? **id : ~0ull;
}

// Thirteen bytes: the marker and nine more, which the link passes on without looking at them.
const base::Bytes kStreamBytes = text("SWUX") + base::Bytes{0x00, 0x06, 0x01, 0, 0, 0, 2, 'h', 'i'};

TEST(StreamLinkFeed, StrayBytesThenAMarkerOpenOneStreamWhereverTheReadsSplit) {
  const base::Bytes incoming =
      base::Bytes{0x53, 0x57} + kStreamBytes;  // "SW" strays look like a marker start
  // Tries all 16 splits of the 15 bytes. A cut at 4 gives "SWSW" and then "UX", so the search has
  // to carry a partial match over to the next feed, and also has to notice that the third byte, a
  // mismatch for the first "SW", starts the real marker. The cuts at 0 and 15 feed an empty span,
  // which must change nothing.
  for (std::size_t cut = 0; cut <= incoming.size(); ++cut) {
    auto link = make_shared_link();
    link->feed(base::ByteSpan(incoming).first(cut));
    link->feed(base::ByteSpan(incoming).subspan(cut));
    LinkReader reader(std::make_shared<StreamHandle>(link, must_take(*link)));
    EXPECT_EQ(read_exactly(reader, kStreamBytes.size()), kStreamBytes) << "cut at " << cut;
    EXPECT_FALSE(link->take_pending(0us).value().has_value()) << "one stream only, cut at " << cut;
  }
}

TEST(StreamLinkFeed, AMarkerInsideAnOpenStreamIsData) {
  auto link = make_shared_link();
  link->feed(kStreamBytes);
  // The reader holds the only handle, and with it the stream open; without it the next feed would
  // open a new stream.
  LinkReader reader(std::make_shared<StreamHandle>(link, must_take(*link)));
  link->feed(text("SWUXSWUX"));
  EXPECT_FALSE(link->take_pending(0us).value().has_value());
  EXPECT_EQ(read_exactly(reader, kStreamBytes.size() + 8), kStreamBytes + text("SWUXSWUX"));
}

TEST(StreamLinkFeed, WithoutAcceptingStreamsNothingOpens) {
  auto link = make_shared_link(false);
  link->feed(kStreamBytes + kStreamBytes);
  EXPECT_FALSE(link->take_pending(0us).value().has_value());
}

TEST(StreamLinkFeed, FeedingStallsAtOneMebibyteUnreadUntilReleased) {
  enum class Release { ReaderTakesAByte, StreamClosed, LinkEnded };
  for (const Release release : {Release::ReaderTakesAByte, Release::StreamClosed, Release::LinkEnded}) {
    auto link = make_shared_link();
    // The marker's 4 bytes bring the unread count to exactly 1 MiB. This feed does not stall
    // itself, because no stream is open when it checks the limit.
    link->feed(text("SWUX") + base::Bytes(kMaxUnread - 4, 0x11));
    auto handle = std::make_shared<StreamHandle>(link, must_take(*link));
    LinkReader reader(handle);
    std::atomic<bool> fed{false};
    std::thread pump([&] {
      link->feed(base::Bytes{0x22});
      fed = true;
    });
    // Twice the link's longest wait of 50 ms, so a stalled feed has had time to re-check its
    // condition and must still be waiting.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fed) << "feeding went on with 1 MiB unread";
    switch (release) {
      case Release::ReaderTakesAByte:
        // One byte is enough, since the feed waits only while the count is at or above the limit.
        EXPECT_EQ(read_exactly(reader, 1), text("S"));
        break;
      case Release::StreamClosed:
        link->close_stream(handle->id());
        // With the stream gone, the waiting byte counts as a stray one and is searched for a
        // marker.
        break;
      case Release::LinkEnded:
        link->end("the peer closed the link");
        break;
    }
    // If a release did not wake the feed, the test would hang here rather than report a failed
    // check.
    pump.join();
    EXPECT_TRUE(fed);
  }
}

TEST(StreamLinkFeed, AStalledBulkWriteClosesTheStreamAndOtherFailuresEndTheLink) {
  struct Case {
    const char* shows;
    base::IoError failure;
    const char* next_write;  // what a later write of the same stream reports
  };
  const Case kCases[] = {
      {"time-out", base::IoError(base::IoKind::TimedOut, "the device did not take the data in time"),
       "this stream was closed"},
      {"device gone", base::IoError(base::IoKind::NotConnected, "USB transfer failed: no device"),
       "the link ended: writing failed: USB transfer failed: no device"},
  };
  for (const auto& c : kCases) {
    auto link = make_shared_link(true, c.failure);
    link->feed(kStreamBytes);
    LinkWriter writer(std::make_shared<StreamHandle>(link, must_take(*link)));
    auto first = writer.write(base::Bytes{1});
    ASSERT_FALSE(first.ok()) << c.shows;
    // The first write passes on the bulk writer's own error unchanged.
    EXPECT_EQ(first.error(), c.failure) << c.shows;
    // The fake would fail again with the same error, so a BrokenPipe here shows that the link
    // refused the write before reaching the pipe.
    auto second = writer.write(base::Bytes{1});
    ASSERT_FALSE(second.ok()) << c.shows;
    EXPECT_EQ(second.error().kind, base::IoKind::BrokenPipe) << c.shows;
    EXPECT_EQ(second.error().text, c.next_write) << c.shows;
  }
}

// ------------------------------------------------- the link over a bulk pipe

// The host's link over one end of a socketpair (the accessory's bulk pipe);
// the test plays the device on the other end.
struct Cable {
  // Declared before the device end, so it is destroyed after it. By the time the link joins its
  // thread, the other end is closed and a blocked read can return.
  std::optional<StreamLink> link;
  tcp::TcpStream device{base::UniqueFd()};

  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper, not
  // the test that called it.
  void send(const base::Bytes& bytes) { ASSERT_TRUE(stream::write_all(device, bytes).ok()); }
};

Cable plug_in() {
  auto ends = testing::socket_pair().value();
  auto host = testing::boxed(std::move(ends.first)).value();
  auto link = StreamLink::create(std::move(host.reader), std::move(host.writer), true);
  EXPECT_TRUE(link.ok());
  Cable cable{std::nullopt, std::move(ends.second)};
  cable.link.emplace(std::move(link).value());
  return cable;
}

LinkStream next(StreamLink& link) {
  auto s = link.next_stream(5s);
  // The text after << is evaluated only when the check fails, so error() is not asked of a
  // successful result.
  EXPECT_TRUE(s.ok()) << s.error().text;
  EXPECT_TRUE(s.ok() && s->has_value());
  return std::move(*std::move(s).value());
}

TEST(StreamLink, StreamIdsCountUpAndBytesBetweenStreamsAreDropped) {
  auto cable = plug_in();
  for (std::uint64_t want = 0; want < 3; ++want) {
    // Sent only after the previous round's parts are gone; while that stream was open, the junk
    // would have been its data. Each round also reads its stream to the last byte, so nothing of
    // it arrives after the close.
    cable.send(text("junk") + kStreamBytes);
    auto stream = next(*cable.link);
    EXPECT_EQ(stream.id(), want);
    auto parts = std::move(stream).split().value();
    EXPECT_EQ(read_exactly(parts.reader, kStreamBytes.size()), kStreamBytes);
  }  // each stream's parts are dropped here, which closes it
  auto none = cable.link->next_stream(0us);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(StreamLink, AnOpenEmptyStreamTimesOutThenEndsOnceShutDown) {
  auto cable = plug_in();
  cable.send(kStreamBytes);
  auto parts = next(*cable.link).split().value();
  EXPECT_EQ(read_exactly(parts.reader, kStreamBytes.size()), kStreamBytes);
  std::array<std::uint8_t, 16> buf{};
  // Everything sent has been read, so this waits the full 50 ms and reports a time-out, not the
  // end of the stream.
  auto idle = parts.reader.read(buf);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().kind, base::IoKind::TimedOut);

  ASSERT_EQ(parts.writer.write(text("to the device")).value(), 13u);
  // Closes the stream although the reader and writer still hold its handle. The link itself stays
  // up, which is why the late write names the stream and not the link.
  parts.shutdown.shutdown();
  EXPECT_EQ(parts.reader.read(buf).value(), 0u);
  auto late = parts.writer.write(text("late"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text, "this stream was closed");
  base::Bytes got(13);
  ASSERT_TRUE(cable.device.read(got).ok());
  EXPECT_EQ(got, text("to the device"));
}

TEST(StreamLink, APendingStreamOutlivesTheEndOfTheLink) {
  auto cable = plug_in();
  cable.send(kStreamBytes);
  // The pump may notice this before or after the stream is taken; the result must be the same,
  // because a pending stream is checked before the end.
  cable.device = tcp::TcpStream(base::UniqueFd());  // the device goes away
  auto parts = next(*cable.link).split().value();
  // The bytes that arrived are still read, then the end of the stream.
  EXPECT_EQ(read_exactly(parts.reader, kStreamBytes.size() + 1), kStreamBytes);
  auto after = cable.link->next_stream(5s);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind, base::IoKind::BrokenPipe);
  EXPECT_EQ(after.error().text, "the link ended: the peer closed the link");
}

TEST(StreamLink, WritesAfterCloseFail) {
  auto cable = plug_in();
  cable.send(kStreamBytes);
  auto parts = next(*cable.link).split().value();
  // The stream was not closed itself, but a write checks the end of the link first, so the error
  // gives the link's reason.
  cable.link->close();
  auto w = parts.writer.write(text("x"));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text, "the link ended: closed by this side");
  EXPECT_EQ(cable.link->next_stream(0us).error().text, "the link ended: closed by this side");
}

TEST(StreamLink, ASlowReaderHoldsTheDeviceBackAndLosesNothing) {
  auto cable = plug_in();
  base::Bytes bulk(3 * kMaxUnread);
  // The first term repeats every 256 bytes; the second changes every 4096, so a lost or swapped
  // block would show.
  for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  // Needs its own thread: 3 MiB is more than the link buffers, so sending blocks until this side
  // reads, and on one thread neither would get any further.
  std::thread device([&] { cable.send(kStreamBytes + bulk); });
  auto parts = next(*cable.link).split().value();
  base::Bytes got = read_exactly(parts.reader, kStreamBytes.size());
  std::array<std::uint8_t, 4096> buf{};
  while (got.size() < kStreamBytes.size() + bulk.size()) {
    auto n = parts.reader.read(buf);
    ASSERT_TRUE(n.ok() || n.error().kind == base::IoKind::TimedOut);
    if (n.ok()) {
      // A count of 0 means the end of the stream, after which the loop could never collect the
      // missing bytes.
      ASSERT_GT(*n, 0u);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
  device.join();
  EXPECT_TRUE(got == kStreamBytes + bulk);
}

TEST(StreamLink, CarriesAMultiplexedLinkBothWays) {
  auto ends = testing::socket_pair().value();
  auto host_pipe = testing::boxed(std::move(ends.first)).value();
  auto link = StreamLink::create(std::move(host_pipe.reader), std::move(host_pipe.writer), true).value();
  // The device's app opens its multiplexer on the cable: its preamble opens
  // the stream.
  auto device = mux::open(testing::boxed(std::move(ends.second)).value(), 64, 64).value();
  // The order matters on a single thread: a stream can be taken only after the device's preamble
  // has arrived, so the device side has to open before the host side does.
  auto stream = stream::BoxedStream::create(next(link)).value();
  auto host = mux::open(std::move(stream), 64, 64).value();

  const protocol::control::ControlMessage hello =
      protocol::control::Goodbye{protocol::control::GoodbyeReason::Other};
  // One message goes each way, control to the host and a datagram to the device, so both the
  // stream's reader and its writer are used.
  ASSERT_TRUE(device.control->send(hello).ok());
  ASSERT_TRUE(host.datagram->send(base::Bytes(1200, 0x7e)).ok());
  auto got = host.control->recv(5s);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, hello);
  std::array<std::uint8_t, 1200> buf{};
  EXPECT_EQ(device.datagram->recv(buf, 5s).value(), 1200u);
  EXPECT_EQ(buf[1199], 0x7e);
}

}  // namespace
}  // namespace transport::link
