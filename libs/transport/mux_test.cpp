/*
 * Tests the stream format and the multiplexer's life cycle in stages: the decoder on literal
 * bytes, one multiplexer against a raw socket whose bytes the test writes and reads itself,
 * failures while opening, and two multiplexers joined back to back under traffic from several
 * threads. raw_peer and back_to_back build the links. The reader handles records in order, so a
 * test can send a control message last and wait for it; every datagram sent before it has then
 * been queued or dropped, and a zero time-out is enough to look.
 */
#include "transport/mux.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "transport/tcp.hpp"
#include "transport/testing/socket_pair.hpp"

namespace transport::mux {
namespace {

using namespace std::chrono_literals;
using protocol::control::ControlMessage;
using protocol::control::Goodbye;
using protocol::control::GoodbyeReason;
using protocol::control::Sealed;
using protocol::error::ProtocolError;
using Kind = TransportError::Kind;

// Spelled out as literals, so changing kMagic or kVersion makes these tests fail.
const base::Bytes kPreambleBytes = {'S', 'W', 'U', 'X', 0x00, 0x06};

// The left side is taken by value and returned, so a chain of + keeps appending to one copy and
// leaves the named constants unchanged.
base::Bytes operator+(base::Bytes a, const base::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds a record without the multiplexer's own code and without its limits, so tests can also
// form records it must refuse. record(1, {7}) gives 01 00 00 00 01 07.
base::Bytes record(std::uint8_t channel, const base::Bytes& payload) {
  base::Bytes out;
  base::ByteWriter(out).u8(channel).u32(static_cast<std::uint32_t>(payload.size())).bytes(payload);
  return out;
}

// Goodbye(Stopped): tag 4, reason + 1.
const base::Bytes kGoodbyeBody = {0x04, 0x01};
// The decoded form of kGoodbyeBody: tests write the bytes and expect this value.
const ControlMessage kGoodbye = Goodbye{GoodbyeReason::Stopped};

// ---------------------------------------------------------------- decoder

std::vector<Record> drain(RecordDecoder& d) {
  std::vector<Record> out;
  for (;;) {
    auto r = d.next_record();
    // The streamed text is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(r.ok()) << r.error().text();
    // Stops at the first error or when more bytes are needed; records taken before that are still
    // returned.
    if (!r.ok() || !r->has_value()) return out;
    out.push_back(std::move(**r));
  }
}

TEST(RecordDecoder, GoldenStreamSplitAtEveryOffset) {
  const base::Bytes stream = kPreambleBytes +                 // "SWUX", version 6
                             base::Bytes{0x00,                // channel: control
                                         0, 0, 0, 2,          // length 2
                                         0x04, 0x01,          // Goodbye(Stopped)
                                         0x01,                // channel: datagram
                                         0, 0, 0, 3,          // length 3
                                         0xaa, 0xbb, 0xcc};
  const std::vector<Record> want = {Record(kGoodbye), Record(base::Bytes{0xaa, 0xbb, 0xcc})};
  // The stream has 6 + 7 + 8 = 21 bytes, so the cut runs from 0 to 21; at both ends one of the two
  // pushes is empty.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    RecordDecoder d;
    d.push(base::ByteSpan(stream).first(cut));
    // Draining between the pushes makes the decoder stop in the middle of an item and resume. A
    // cut at 10, for example, leaves the channel and three of the four length bytes waiting.
    auto got = drain(d);
    d.push(base::ByteSpan(stream).subspan(cut));
    for (auto& r : drain(d)) got.push_back(std::move(r));
    EXPECT_EQ(got, want) << "cut at " << cut;
  }
}

TEST(RecordDecoder, EachRuleFailsAsSoonAsItsBytesArrive) {
  struct Case {
    const char* shows;
    base::Bytes bytes;
    ProtocolError error;
  };
  // Each input ends at the byte that breaks the rule, so a decoder that waited for more would
  // return none and fail the case. The lengths are one over the limits: 0x04b1 is 1201 and 0x1001
  // is 4097.
  const Case kCases[] = {
      {"second byte differs", {'S', 'X'}, ProtocolError::bad_magic()},
      {"fourth byte differs", {'S', 'W', 'U', 'Y'}, ProtocolError::bad_magic()},
      {"other version", {'S', 'W', 'U', 'X', 0x00, 0x05}, ProtocolError::version_mismatch(5)},
      {"channel 2, header incomplete", kPreambleBytes + base::Bytes{0x02},
       ProtocolError::invalid_field("stream channel")},
      {"zero length", kPreambleBytes + base::Bytes{0x01, 0, 0, 0, 0},
       ProtocolError::invalid_field("stream record length")},
      {"datagram of 1201 before its payload", kPreambleBytes + base::Bytes{0x01, 0, 0, 0x04, 0xb1},
       ProtocolError::too_long(1201, 1200)},
      {"control of 4097 before its payload", kPreambleBytes + base::Bytes{0x00, 0, 0, 0x10, 0x01},
       ProtocolError::too_long(4097, 4096)},
  };
  for (const auto& c : kCases) {
    // A new decoder per case, since a failed preamble stays in the buffer and would fail again.
    RecordDecoder d;
    d.push(c.bytes);
    auto r = d.next_record();
    ASSERT_FALSE(r.ok()) << c.shows;
    EXPECT_EQ(r.error(), c.error) << c.shows;
  }
  // The opposite case: the magic is right but only half of the version is there, so the decoder
  // has to wait and not fail.
  RecordDecoder waiting;
  waiting.push(base::Bytes{'S', 'W', 'U', 'X', 0x00});
  EXPECT_FALSE(waiting.next_record().value().has_value());
  EXPECT_EQ(ProtocolError::version_mismatch(5).text(), "peer uses protocol version 5, this side uses 6");
}

TEST(RecordDecoder, AControlPayloadThatDoesNotDecodeIsConsumed) {
  RecordDecoder d;
  d.push(kPreambleBytes + record(0, {0x21}) + record(0, kGoodbyeBody));
  auto bad = d.next_record();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), ProtocolError::unknown_message(0x21));
  // The decoder itself can go on after a bad control payload, because the record was consumed; it
  // is read_loop that treats the error as final.
  EXPECT_EQ(drain(d), std::vector<Record>{Record(kGoodbye)});
}

// ----------------------------------------------------- a multiplexer and a raw peer

// The host's multiplexer over one end of a socketpair; the test writes and
// reads the raw bytes of the other end.
struct RawPeer {
  // Declared before raw and therefore destroyed after it: the raw end goes first, then the
  // multiplexer ends and joins its reader.
  MuxChannels host;
  tcp::TcpStream raw;

  // A failed ASSERT leaves only this function, so the calling test carries on with the failure
  // recorded.
  void write(const base::Bytes& bytes) { ASSERT_TRUE(stream::write_all(raw, bytes).ok()); }
  base::Bytes read_exactly(std::size_t n) {
    base::Bytes out(n);
    std::size_t have = 0;
    // A stream read may return fewer bytes than asked for, so the loop collects until n are there.
    // If the stream ends early the test fails, but n bytes are still returned.
    while (have < n) {
      auto got = raw.read(base::MutableByteSpan(out).subspan(have));
      if (!got.ok() || *got == 0) {
        ADD_FAILURE() << "the stream ended after " << have << " of " << n << " bytes";
        break;
      }
      have += *got;
    }
    return out;
  }
  // End of stream (or a lost connection) on the raw side.
  bool sees_end() {
    std::array<std::uint8_t, 64> buf{};
    for (;;) {
      auto got = raw.read(buf);
      // WouldBlock means that the read time-out passed with the stream still open, so no end was
      // seen. Other errors count as a lost connection.
      if (!got.ok()) return got.error().kind != base::IoKind::WouldBlock;
      if (*got == 0) return true;
    }
  }
};

RawPeer raw_peer(std::size_t datagram_capacity = kDatagramCapacity,
                 std::size_t control_capacity = kControlCapacity) {
  auto ends = testing::socket_pair().value();
  // Bounds every read on the raw side, so a missing byte or a missing end fails the test within
  // seconds and does not hang it.
  EXPECT_TRUE(ends.second.set_read_timeout(5s).ok());
  auto host = open(testing::boxed(std::move(ends.first)).value(), datagram_capacity, control_capacity);
  EXPECT_TRUE(host.ok()) << host.error().text();
  RawPeer peer{std::move(host).value(), std::move(ends.second)};
  // Takes the host's preamble off the stream, so later reads start at its first record. The other
  // direction is left to each test, which writes its own preamble, right or wrong.
  EXPECT_EQ(peer.read_exactly(6), kPreambleBytes);
  return peer;
}

// Polls the Closer because that takes nothing from the queues. The flag is set slightly before the
// cause is stored, so a receive right after this needs a time-out above zero to be sure of seeing
// the cause.
void wait_until_ended(const Closer& closer) {
  for (int i = 0; i < 5000 && !closer.is_closed(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(closer.is_closed());
}

ControlMessage must_recv(control::ControlChannel& c) {
  auto r = c.recv(5s);
  EXPECT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r.ok() && r->has_value());
  // Empty stands for a failed receive, so a comparison with the expected message fails too and the
  // test does not dereference a missing value.
  return r.ok() && r->has_value() ? **r : ControlMessage(protocol::control::Empty{});
}

TEST(Mux, AWrongPreambleByteEndsAtThatByte) {
  auto p = raw_peer();
  p.write({'S', 'W'});
  // 60 ms is longer than the 50 ms cap on one wait, so the receive has to go round its loop before
  // it gives up.
  EXPECT_FALSE(p.host.control->recv(60ms).value().has_value());  // nothing wrong yet
  p.write({'Z'});
  // The third byte is enough: the multiplexer ends although the preamble is still incomplete.
  auto r = p.host.control->recv(5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "protocol error: peer does not speak this protocol (bad magic)");
  EXPECT_TRUE(p.sees_end());  // the stream was shut down
}

TEST(Mux, ControlOverflowEndsTheMultiplexerAfterTheQueuedMessages) {
  auto p = raw_peer(kDatagramCapacity, 196);
  base::Bytes flood = kPreambleBytes;
  // One message more than the queue holds: 196 fit and the 197th causes the overflow.
  for (int i = 0; i < 197; ++i) flood = flood + record(0, kGoodbyeBody);
  p.write(flood);
  // Nothing may be received before this point. An earlier receive would free a place, and the last
  // message might then fit.
  wait_until_ended(p.host.closer);
  for (int i = 0; i < 196; ++i) ASSERT_EQ(must_recv(*p.host.control), kGoodbye) << i;
  auto r = p.host.control->recv(1s);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), Kind::Io);
  EXPECT_EQ(r.error().io_error().kind, base::IoKind::InvalidData);
  EXPECT_EQ(r.error().text(),
            "socket error: the peer sent more than 196 control messages that were not read");
  // Reported again, afresh, to every later receive.
  EXPECT_EQ(p.host.datagram->recv(base::MutableByteSpan(), 0us).error(), r.error());
}

TEST(Mux, DatagramOverflowDropsTheNewestAndControlGoesOn) {
  auto p = raw_peer(8, kControlCapacity);
  base::Bytes burst = kPreambleBytes;
  // Datagrams 0 to 19 meet a queue of 8, so 0 to 7 stay and the other 12 are dropped.
  for (std::uint8_t i = 0; i < 20; ++i) burst = burst + record(1, {i});
  p.write(burst + record(0, kGoodbyeBody));
  EXPECT_EQ(must_recv(*p.host.control), kGoodbye);  // every datagram before it was handled
  std::array<std::uint8_t, 16> buf{};
  for (std::uint8_t i = 0; i < 8; ++i) {
    auto n = p.host.datagram->recv(buf, 0us);
    ASSERT_TRUE(n.ok() && *n == 1u) << int(i);
    EXPECT_EQ(buf[0], i);  // the oldest stayed
  }
  EXPECT_FALSE(p.host.datagram->recv(buf, 0us).value().has_value());
  // The queue is empty again, so this datagram is kept: an overflow loses single datagrams, not
  // the link.
  p.write(record(1, {42}) + record(0, kGoodbyeBody));
  EXPECT_EQ(must_recv(*p.host.control), kGoodbye);
  ASSERT_EQ(p.host.datagram->recv(buf, 0us).value(), 1u);
  EXPECT_EQ(buf[0], 42);
}

TEST(Mux, AShortBufferTakesThePrefixOfADatagram) {
  auto p = raw_peer();
  base::Bytes big(1200);
  // Each of the first 256 bytes equals its index, so the last byte copied into a 100-byte buffer
  // must be 99.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  p.write(kPreambleBytes + record(1, big) + record(1, {7}));
  std::array<std::uint8_t, 100> buf{};
  EXPECT_EQ(p.host.datagram->recv(buf, 5s).value(), 100u);
  EXPECT_EQ(buf[99], 99);
  EXPECT_EQ(p.host.datagram->recv(buf, 5s).value(), 1u);  // the rest is gone
  EXPECT_EQ(buf[0], 7);
}

TEST(Mux, SentRecordsAndRefusedPayloads) {
  auto p = raw_peer();
  // A control body of exactly 4096 bytes goes out as one record.
  const Sealed largest{base::Bytes(4095, 0x5a)};
  ASSERT_TRUE(p.host.control->send(largest).ok());
  // One tag byte and 4095 payload bytes make a body of 4096, the largest allowed, behind a header
  // of 5.
  EXPECT_EQ(p.read_exactly(5 + 4096), record(0, base::Bytes{0x0b} + largest.payload));

  struct Case {
    const char* shows;
    std::size_t size;
    ProtocolError error;
  };
  const Case kCases[] = {
      {"empty datagram", 0, ProtocolError::invalid_field("stream record length")},
      {"datagram over 1200", 1201, ProtocolError::too_long(1201, 1200)},
  };
  for (const auto& c : kCases) {
    auto r = p.host.datagram->send(base::Bytes(c.size, 1));
    ASSERT_FALSE(r.ok()) << c.shows;
    EXPECT_EQ(r.error(), TransportError::protocol(c.error)) << c.shows;
  }
  // A body this small is far below the size limit, so the refusal comes from encode_into.
  // numbered_message keeps its payloads at 17 bytes or more.
  EXPECT_EQ(p.host.control->send(Sealed{base::Bytes(16)}).error().kind(), Kind::Protocol);
  // Refusals write nothing and end nothing.
  ASSERT_TRUE(p.host.datagram->send(base::Bytes(1200, 3)).ok());
  // These must be the very next bytes on the raw side; anything written by a refused send would
  // shift them and break the comparison.
  EXPECT_EQ(p.read_exactly(5 + 1200), record(1, base::Bytes(1200, 3)));
  EXPECT_FALSE(p.host.closer.is_closed());
}

TEST(Mux, ABadControlRecordEndsTheMultiplexerAfterTheQueuedMessages) {
  auto p = raw_peer();
  // The last Goodbye is valid but never delivered, because read_loop returns at the bad record
  // before it.
  p.write(kPreambleBytes + record(0, kGoodbyeBody) + record(0, {0x21}) + record(0, kGoodbyeBody));
  EXPECT_EQ(must_recv(*p.host.control), kGoodbye);
  // Asked twice, as the cause stays stored and the second receive must report the same text.
  for (int i = 0; i < 2; ++i) {
    auto r = p.host.control->recv(5s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "protocol error: unknown control message type 0x21");
  }
  EXPECT_TRUE(p.sees_end());
}

TEST(Mux, ThePeersEndOfStreamAndALostWriteAreClosed) {
  auto p = raw_peer();
  p.write(kPreambleBytes + record(0, kGoodbyeBody));
  // The peer ends right after a whole message, which must still come out before Closed is
  // reported.
  p.raw.shutdown();
  EXPECT_EQ(must_recv(*p.host.control), kGoodbye);
  EXPECT_EQ(p.host.control->recv(5s).error().kind(), Kind::Closed);
  std::array<std::uint8_t, 8> buf{};
  EXPECT_EQ(p.host.datagram->recv(buf, 5s).error().kind(), Kind::Closed);
  // The receives above have already reported the end, so this send is refused by the closed check,
  // before the writer is touched.
  EXPECT_EQ(p.host.datagram->send(base::Bytes{1}).error().kind(), Kind::Closed);
}

TEST(Mux, DroppingBothSidesOrTheCloserEndsIt) {
  {
    auto p = raw_peer();
    p.host.control.reset();
    ASSERT_TRUE(p.host.datagram->send(base::Bytes{9}).ok());  // one side alone keeps it running
    EXPECT_EQ(p.read_exactly(6), record(1, {9}));
    p.host.datagram.reset();  // ends it, shuts the stream down, joins the reader
    // The Closer still answers after both sides are gone, because it holds its own reference to
    // Shared.
    EXPECT_TRUE(p.host.closer.is_closed());
    EXPECT_TRUE(p.sees_end());
  }
  {
    auto p = raw_peer();
    p.host.closer.close();
    // close stores the cause before it returns, so this receive finds it at once and does not use
    // up its time-out.
    EXPECT_EQ(p.host.control->recv(5s).error().kind(), Kind::Closed);
    EXPECT_EQ(p.host.control->send(kGoodbye).error().kind(), Kind::Closed);
    EXPECT_TRUE(p.sees_end());
  }
}

// ----------------------------------------------------- opening

struct FailingWriter final : stream::Writer {
  explicit FailingWriter(base::IoError e) : error(std::move(e)) {}
  // Refuses every write, so open_parts already fails at the preamble.
  base::Result<std::size_t, base::IoError> write(base::ByteSpan) override { return base::Err{error}; }
  base::IoError error;
};
// Imitates an idle stream. With the failing writer no reader thread is started, so here it just
// fills the place.
struct SilentReader final : stream::Reader {
  base::Result<std::size_t, base::IoError> read(base::MutableByteSpan) override {
    return base::Err{base::IoError(base::IoKind::TimedOut, "idle")};
  }
};
// The count lives outside the object, since the stream is moved into open and is gone by the time
// the test checks it.
struct CountingShutdown final : stream::StreamShutdown {
  explicit CountingShutdown(std::shared_ptr<int> n) : calls(std::move(n)) {}
  void shutdown() override { ++*calls; }
  std::shared_ptr<int> calls;
};

// A stream whose split fails.
struct Unsplittable {
  base::Result<stream::BoxedStream, base::IoError> split() && {
    return base::Err{base::IoError(base::IoKind::NotConnected, "gone before it was split")};
  }
};

TEST(MuxOpen, FailuresBeforeTheReaderStarts) {
  auto split = open(Unsplittable{}, 8, 8);
  ASSERT_FALSE(split.ok());
  // open wraps a split failure as Io whatever its kind, while the write failures below are sorted
  // into Closed or Io.
  EXPECT_EQ(split.error().text(), "socket error: gone before it was split");

  struct Case {
    const char* shows;
    base::IoError write_error;
    Kind kind;
  };
  const Case kCases[] = {
      {"a lost connection", base::IoError(base::IoKind::BrokenPipe, "Broken pipe"), Kind::Closed},
      {"another failure", base::IoError(base::IoKind::Other, "Input/output error"), Kind::Io},
  };
  for (const auto& c : kCases) {
    auto calls = std::make_shared<int>(0);
    auto opened = open(
        stream::BoxedStream{std::make_unique<SilentReader>(), std::make_unique<FailingWriter>(c.write_error),
                            std::make_unique<CountingShutdown>(calls)},
        8, 8);
    ASSERT_FALSE(opened.ok()) << c.shows;
    EXPECT_EQ(opened.error().kind(), c.kind) << c.shows;
    // Exactly one call: open_parts shuts the stream down itself, and no Shared exists yet that
    // could do it again.
    EXPECT_EQ(*calls, 1) << "the stream is shut down: " << c.shows;
  }
}

// ----------------------------------------------------- two multiplexers back to back

enum class Carrier { Tcp, SocketPair };

std::pair<MuxChannels, MuxChannels> back_to_back(Carrier carrier) {
  // The test below sends 2 x 1250 = 2500 of each kind per direction, far below 65536, so even a
  // receiver that has not started yet loses nothing.
  constexpr std::size_t kRoomy = 1 << 16;  // nothing is dropped here
  if (carrier == Carrier::SocketPair) {
    auto ends = testing::boxed_pair().value();
    // Opening writes a preamble but does not wait for the other side's, so one thread can open
    // both ends in turn.
    return {open(std::move(ends.first), kRoomy, kRoomy).value(),
            open(std::move(ends.second), kRoomy, kRoomy).value()};
  }
  // Port 0 lets the system pick a free port, which local_addr then reports to the connecting side.
  auto listener = tcp::TcpListener::bind(*net::SocketAddr::parse("127.0.0.1:0")).value();
  // Connecting before accepting works on one thread, because the system completes the connection
  // while it waits in the listener's queue.
  auto dialled = tcp::TcpStream::connect(listener.local_addr().value(), 2s).value();
  // No connection throws here, failing the test, rather than reading nothing.
  auto accepted = listener.accept(2s).value().value();
  return {open(std::move(accepted.first), kRoomy, kRoomy).value(),
          open(std::move(dialled), kRoomy, kRoomy).value()};
}

ControlMessage numbered_message(std::uint32_t sender, std::uint32_t seq) {
  base::Bytes payload;
  base::ByteWriter(payload).u32(sender).u32(seq);
  // Everything follows from sender and seq, so the receiver can rebuild the message and compare it
  // whole. Sizes run from 17 to 616: sender 100, seq 1 gives 17 + 137 = 154.
  payload.resize(17 + (seq * 37 + sender) % 600, static_cast<std::uint8_t>(seq));
  return Sealed{payload};
}

base::Bytes numbered_datagram(std::uint32_t sender, std::uint32_t seq) {
  base::Bytes d;
  base::ByteWriter(d).u32(sender).u32(seq);
  // Sizes run from 8, just the two numbers, to 1199, within the limit of 1200. Sender 100, seq 1
  // gives 8 + 153 = 161.
  d.resize(8 + (seq * 53 + sender) % 1192, static_cast<std::uint8_t>(seq ^ sender));
  return d;
}

class BackToBack : public ::testing::TestWithParam<Carrier> {};

TEST_P(BackToBack, InterleavedTrafficFromSeveralThreadsArrivesIntact) {
  auto [a, b] = back_to_back(GetParam());
  constexpr std::uint32_t kSenders = 2;  // per kind and direction
  constexpr std::uint32_t kEach = 1250;  // 10,000 in all

  std::atomic<int> failures{0};
  // Worker threads only count failures here, in an atomic, and the test checks the total after
  // joining them. A failed check also ends the thread that made it.
  auto check = [&](bool ok) {
    if (!ok) ++failures;
    return ok;
  };
  auto send_all = [&](MuxChannels& side, std::uint32_t base_id) {
    std::vector<std::thread> threads;
    for (std::uint32_t s = 0; s < kSenders; ++s) {
      // s and base_id are copied because both are gone while the threads still run; side refers to
      // an object of the test, which outlives them.
      threads.emplace_back([&, s, base_id] {
        for (std::uint32_t i = 0; i < kEach; ++i)
          if (!check(side.control->send(numbered_message(base_id + s, i)).ok())) return;
      });
      threads.emplace_back([&, s, base_id] {
        for (std::uint32_t i = 0; i < kEach; ++i)
          if (!check(side.datagram->send(numbered_datagram(base_id + s, i)).ok())) return;
      });
    }
    return threads;
  };
  // One thread per kind and side does all the receiving, so the order it sees is the order in
  // which records were queued.
  auto receive_all = [&](MuxChannels& side, std::uint32_t base_id) {
    std::vector<std::thread> threads;
    threads.emplace_back([&, base_id] {
      // Holds the sequence number expected next from each sender.
      std::vector<std::uint32_t> next(kSenders, 0);
      for (std::uint32_t got = 0; got < kSenders * kEach; ++got) {
        auto r = side.control->recv(10s);
        if (!check(r.ok() && r->has_value())) return;
        base::ByteReader in(std::get<Sealed>(**r).payload);
        // The subtraction is unsigned, so an id below the base wraps to a huge number. The sender
        // check comes first and keeps it from being used as an index into next.
        const std::uint32_t sender = in.u32().value() - base_id;
        const std::uint32_t seq = in.u32().value();
        // A sender's messages travel in the order it sent them, so seq must match exactly; a lost,
        // repeated or reordered one fails here.
        if (!check(sender < kSenders && seq == next[sender] &&
                   **r == numbered_message(base_id + sender, seq)))
          return;
        ++next[sender];
      }
    });
    threads.emplace_back([&, base_id] {
      std::vector<std::uint32_t> next(kSenders, 0);
      // Room for the largest datagram, so none is cut and the full comparison below holds.
      std::array<std::uint8_t, 1200> buf{};
      for (std::uint32_t got = 0; got < kSenders * kEach; ++got) {
        auto r = side.datagram->recv(buf, 10s);
        if (!check(r.ok() && r->has_value())) return;
        base::ByteReader in(base::ByteSpan(buf.data(), **r));
        const std::uint32_t sender = in.u32().value() - base_id;
        const std::uint32_t seq = in.u32().value();
        if (!check(sender < kSenders && seq == next[sender] &&
                   base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r)) ==
                       numbered_datagram(base_id + sender, seq)))
          return;
        ++next[sender];
      }
    });
    return threads;
  };

  // What a sends carries ids 100 and 101 and must arrive at b; b uses 200 and 201. Different bases
  // expose traffic that comes back to its own side.
  auto threads = receive_all(b, 100);
  for (auto& t : receive_all(a, 200)) threads.push_back(std::move(t));
  for (auto& t : send_all(a, 100)) threads.push_back(std::move(t));
  for (auto& t : send_all(b, 200)) threads.push_back(std::move(t));
  // All threads use a and b by reference, so they must finish before the two go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Runs the same test over both carriers; the lambda turns the parameter into a readable suffix for
// the test name.
INSTANTIATE_TEST_SUITE_P(Carriers, BackToBack, ::testing::Values(Carrier::Tcp, Carrier::SocketPair),
                         [](const auto& info) { return info.param == Carrier::Tcp ? "Tcp" : "SocketPair"; });

}  // namespace
}  // namespace transport::mux
