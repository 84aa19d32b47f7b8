/*
 * Exercises SealedDatagram over an in-memory pair, mostly by feeding it datagrams sealed by hand
 * with a chosen key and counter. A Receiver holds the channel under test together with the inner
 * channel's inbox and confirmation count, so a test can queue raw bytes, call recv with no wait,
 * and read the counters to see why something was dropped. Other tests run two real channels
 * against each other, or several sending threads, and check the bytes on the wire.
 */
#include "transport/secure/sealed_datagram.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "base/random.hpp"
#include "transport/testing/memory.hpp"

namespace transport::secure::sealed_datagram {
namespace {

using namespace std::chrono_literals;
using testing::MemoryDatagram;

keys::Key random_key() {
  keys::Key key;
  base::fill_random(key.span());
  return key;
}

// The wire layout built by hand: counter (8, big-endian) | ciphertext | tag.
base::Bytes seal_by_hand(const keys::Key& key, std::uint64_t counter, base::ByteSpan payload) {
  // Shares no code with SealedDatagram::send, so comparing the two checks the layout, and a test
  // can pick counters that a sender would reach only after many sends.
  base::Bytes out(kOverhead + payload.size());
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + 8);
  detail::ChaChaPoly cipher(key.span());
  EXPECT_TRUE(cipher.seal(keys::nonce(counter), {}, std::span(out).subspan(8, payload.size()),
                          std::span(out).last<16>()));
  return out;
}

base::Bytes payload_of(std::uint64_t counter) {
  // Carries the low 16 bits of the counter, so offer() can tell that the right datagram came out:
  // 5000 gives 0x01, 0x88, 0x13.
  return base::Bytes{0x01, static_cast<std::uint8_t>(counter), static_cast<std::uint8_t>(counter >> 8)};
}

// A receiving SealedDatagram whose inner channel's inbox the test fills.
struct Receiver {
  Receiver() {
    auto [mine, theirs] = MemoryDatagram::pair();
    // The inbox and the confirmation count are fetched first, since `mine` is moved into the
    // channel two lines below.
    inbox = mine->inbox();
    confirmations = mine->confirmations();
    // Only the receive key is shared with the test; the send key is a throwaway, as this channel
    // never sends.
    channel = std::make_unique<SealedDatagram>(std::move(mine), random_key(), key);
    peer = std::move(theirs);
  }
  // The payload opened from what is queued now, or none.
  std::optional<base::Bytes> take() {
    std::array<std::uint8_t, 1500> buf{};
    // Works without waiting because recv polls the inner channel once even when the time-out is
    // zero.
    auto got = channel->recv(buf, 0ms);
    EXPECT_TRUE(got.ok());
    if (!got.ok() || !got->has_value()) return std::nullopt;
    return base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**got));
  }
  // True only when the datagram opened with the payload made for this counter; false when it was
  // dropped.
  bool offer(std::uint64_t counter) {
    inbox->push(seal_by_hand(key, counter, payload_of(counter)));
    auto got = take();
    return got && *got == payload_of(counter);
  }

  keys::Key key = random_key();
  std::shared_ptr<testing::Inbox<base::Bytes>> inbox;
  std::shared_ptr<std::atomic<int>> confirmations;
  std::unique_ptr<SealedDatagram> channel;
  std::unique_ptr<MemoryDatagram> peer;
};

TEST(SealedDatagram, ReplayWindow) {
  struct Step {
    std::uint64_t counter;
    bool opens;
  };
  // In the jump case, 5001 comes 5000 after 1 and clears the whole window. Then 1 is too far
  // behind, 1000 (4001 behind) and 906 (4095 behind) open once, and 905 (4096 behind) is refused.
  // In the slot case, 4097 reuses the bit of counter 1, which is by then 4096 behind and refused
  // on distance alone.
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } kCases[] = {
      {"a datagram received twice opens once", {{5, true}, {5, false}}},
      {"reordered datagrams each open once", {{10, true}, {8, true}, {9, true}, {8, false}, {10, false}}},
      {"4096 behind the highest is replayed", {{5000, true}, {904, false}}},
      {"4095 behind the highest with a clear bit opens", {{5000, true}, {905, true}, {905, false}}},
      {"after a jump of 5000 the older counters in reach open once",
       {{0, true}, {1, true}, {5001, true}, {1, false}, {1000, true}, {1000, false}, {906, true}, {905, false}}},
      {"a counter takes the slot of the one 4096 before it",
       {{0, true}, {4096, true}, {0, false}, {1, true}, {4097, true}, {1, false}}},
      {"counter zero after the highest moved on", {{3, true}, {0, true}, {0, false}}},
  };
  for (const Case& c : kCases) {
    // A fresh window for each case, with no highest counter yet.
    Receiver r;
    std::uint64_t expected_replays = 0;
    for (const Step& s : c.steps) {
      EXPECT_EQ(r.offer(s.counter), s.opens) << c.what << ", counter " << s.counter;
      if (!s.opens) ++expected_replays;
    }
    SealStats stats = r.channel->counters()->snapshot();
    // All these datagrams are genuine, so each refusal must count as a replay and none as
    // rejected.
    EXPECT_EQ(stats.replayed, expected_replays) << c.what;
    EXPECT_EQ(stats.rejected, 0u) << c.what;
  }
}

TEST(SealedDatagram, ReplaysAreDroppedBeforeDecrypting) {
  Receiver r;
  ASSERT_TRUE(r.offer(5000));
  // Failed opens add to open_ns too, so an unchanged value at the end supports that the cipher did
  // not run.
  std::uint64_t open_ns = r.channel->counters()->snapshot().open_ns;
  // Far behind, and garbage besides: counted as a replay, never decrypted.
  base::Bytes old = seal_by_hand(r.key, 10, payload_of(10));
  // With a broken tag, checking authentication first would count this as rejected instead of
  // replayed.
  old.back() ^= 1;
  r.inbox->push(old);
  EXPECT_FALSE(r.take());
  SealStats stats = r.channel->counters()->snapshot();
  EXPECT_EQ(stats.replayed, 1u);
  EXPECT_EQ(stats.rejected, 0u);
  EXPECT_EQ(stats.open_ns, open_ns);
}

TEST(SealedDatagram, ForgedDatagramsMoveNothingAndConfirmNoPeer) {
  // One receiver serves all cases, so any trace a forgery left in the window would show in the
  // final offers.
  Receiver r;
  struct Case {
    const char* what;
    std::function<void(base::Bytes&)> spoil;
  } kCases[] = {
      {"altered counter field", [](base::Bytes& d) { d[7] ^= 1; }},
      {"altered ciphertext", [](base::Bytes& d) { d[9] ^= 0x80; }},
      {"altered tag", [](base::Bytes& d) { d.back() ^= 1; }},
      {"truncated", [](base::Bytes& d) { d.pop_back(); }},
      {"far-future counter", [](base::Bytes& d) { d[0] = 0x7f; }},
  };
  std::uint64_t rejected = 0;
  for (const Case& c : kCases) {
    // 27 bytes: the counter in 0 to 7, ciphertext in 8 to 10, the tag after it. Truncated to 26 it
    // still passes the length check, so that case too is refused by authentication.
    base::Bytes d = seal_by_hand(r.key, 100, payload_of(100));
    c.spoil(d);
    r.inbox->push(d);
    EXPECT_FALSE(r.take()) << c.what;
    EXPECT_EQ(r.channel->counters()->snapshot().rejected, ++rejected) << c.what;
    // Called after every forgery: last_opened_ is false, so nothing may reach the inner channel.
    r.channel->confirm_peer();
    EXPECT_EQ(r.confirmations->load(), 0) << c.what;
  }
  // None of them slid the window: 100 and an old counter still open.
  EXPECT_TRUE(r.offer(100));
  r.channel->confirm_peer();
  EXPECT_EQ(r.confirmations->load(), 1);
  // 97 behind the highest, so still within the window.
  EXPECT_TRUE(r.offer(3));
  EXPECT_EQ(r.channel->counters()->snapshot().opened, 2u);
}

TEST(SealedDatagram, LengthsOutsideTheLayoutAreRejectedAndTheWaitGoesOn) {
  Receiver r;
  // 24 bytes are counter and tag with no payload, one short of the minimum; 1201 is one over the
  // maximum.
  r.inbox->push(base::Bytes(24, 0));
  r.inbox->push(base::Bytes(1201, 0));
  // The smallest datagram there is: a one-byte payload, 25 bytes sealed.
  r.inbox->push(seal_by_hand(r.key, 0, base::Bytes{0x2a}));
  std::array<std::uint8_t, 64> buf{};
  // A single call drops both bad datagrams and returns the third.
  auto got = r.channel->recv(buf, 5s);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, 1u);
  EXPECT_EQ(buf[0], 0x2a);
  SealStats stats = r.channel->counters()->snapshot();
  EXPECT_EQ(stats.rejected, 2u);
  EXPECT_EQ(stats.opened, 1u);
  EXPECT_EQ(stats.opened_bytes, 1u);

  // Only bad datagrams queued: none once the (zero) time-out passed.
  r.inbox->push(base::Bytes(24, 0));
  // The first pass takes and rejects the datagram; the second finds no time left and returns none.
  got = r.channel->recv(buf, 0ms);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST(SealedDatagram, SealsToTheLayoutAndRoundTrips) {
  auto [a, b] = MemoryDatagram::pair();
  auto wire = b->inbox();
  keys::Key ab = random_key(), ba = random_key();
  SealedDatagram sender(std::move(a), ab, ba);
  // Keys are swapped: what one end sends with, the other receives with.
  SealedDatagram receiver(std::move(b), ba, ab);

  base::Bytes big(kMaxPayload, 0x5a);
  ASSERT_TRUE(sender.send(base::Bytes{1, 2, 3}).ok());
  ASSERT_TRUE(sender.send(big).ok());
  auto sent = wire->take_all();
  ASSERT_EQ(sent.size(), 2u);
  // The first two sends use counters 0 and 1, so the expected bytes can be rebuilt exactly.
  EXPECT_EQ(sent[0], seal_by_hand(ab, 0, base::Bytes{1, 2, 3}));
  EXPECT_EQ(sent[1], seal_by_hand(ab, 1, big));
  EXPECT_EQ(sent[1].size(), kMaxSealed);
  for (auto& d : sent) wire->push(std::move(d));

  std::array<std::uint8_t, 1200> buf{};
  auto got = receiver.recv(buf, 1s);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, 3u);
  // A short buffer takes what fits.
  std::array<std::uint8_t, 100> small{};
  // The 1176-byte payload is cut to 100 bytes for the caller, yet opened_bytes below still counts
  // all of it.
  got = receiver.recv(small, 1s);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, small.size());
  EXPECT_EQ(small[99], 0x5a);

  SealStats s = sender.counters()->snapshot();
  EXPECT_EQ(s.sealed, 2u);
  EXPECT_EQ(s.sealed_bytes, 3u + kMaxPayload);
  SealStats r = receiver.counters()->snapshot();
  EXPECT_EQ(r.opened, 2u);
  EXPECT_EQ(r.opened_bytes, 3u + kMaxPayload);
}

TEST(SealedDatagram, RefusesEmptyAndOversizedPayloads) {
  auto [a, b] = MemoryDatagram::pair();
  auto wire = b->inbox();
  SealedDatagram sender(std::move(a), random_key(), random_key());
  auto empty = sender.send({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "protocol error: length 0 exceeds the maximum of 1176");
  auto oversized = sender.send(base::Bytes(kMaxPayload + 1));
  ASSERT_FALSE(oversized.ok());
  EXPECT_EQ(oversized.error().text(), "protocol error: length 1177 exceeds the maximum of 1176");
  // Both were refused on length before any sealing, so nothing reached the wire.
  EXPECT_EQ(wire->size(), 0u);
  EXPECT_EQ(sender.counters()->snapshot().sealed, 0u);
}

TEST(SealedDatagram, ConcurrentSendersNeverShareACounter) {
  auto [a, b] = MemoryDatagram::pair();
  auto wire = b->inbox();
  SealedDatagram sender(std::move(a), random_key(), random_key());
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(sender.send(base::Bytes{7}).ok());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> counters;
  for (const auto& d : wire->take_all()) {
    std::uint64_t c = 0;
    for (int i = 0; i < 8; ++i) c = (c << 8) | d[static_cast<std::size_t>(i)];
    counters.insert(c);
  }
  // The set drops duplicates, so 1000 distinct values with 999 as the largest mean that 0 to 999
  // were each used once, with no gaps.
  EXPECT_EQ(counters.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*counters.rbegin(), static_cast<std::uint64_t>(kThreads * kEach - 1));
}

TEST(SealedDatagram, InnerErrorsPassOn) {
  Receiver r;
  r.peer.reset();
  // The closed inbox makes the inner recv fail, and that error ends the loop instead of counting
  // as a dropped datagram.
  r.inbox->close();
  std::array<std::uint8_t, 32> buf{};
  EXPECT_EQ(r.channel->recv(buf, 1s).error(), TransportError::closed());
}

TEST(SealStats, JsonKeepsItsKeyOrder) {
  // Distinct values reveal swapped fields, and the largest 64-bit value shows that numbers are
  // written unsigned and in full.
  SealStats stats{1, 2, 3, 4, 5, 6, 7, 18446744073709551615ull};
  EXPECT_EQ(to_json(stats).dump(),
            R"({"rejected":1,"replayed":2,"sealed":3,"sealed_bytes":4,"seal_ns":5,"opened":6,)"
            R"("opened_bytes":7,"open_ns":18446744073709551615})");
}

TEST(SealStats, NanosSinceNeverRunsBackwards) {
  auto now = std::chrono::steady_clock::now();
  // A start one hour ahead gives a negative difference, which must come out as 0.
  EXPECT_EQ(nanos_since(now + 1h), 0u);
  // Only a lower bound holds, since more time passes before the call reads the clock.
  EXPECT_GE(nanos_since(now - 1ms), 1'000'000u);
}

}  // namespace
}  // namespace transport::secure::sealed_datagram
