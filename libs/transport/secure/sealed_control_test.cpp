/*
 * Two SealedControl ends talk over an in-memory pair while the tests look at, alter or replace
 * what lies in the raw inboxes between them. A message opens only while key, direction and counter
 * agree at both ends, so most tests send through one end, take the sealed form off the wire, and
 * push something back for the other end's recv to open or refuse. Counters start at 0 in each new
 * Link, and several tests rely on the first message using nonce 0.
 */
#include "transport/secure/sealed_control.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/random.hpp"
#include "transport/testing/memory.hpp"

namespace transport::secure::sealed_control {
namespace {

using namespace std::chrono_literals;
namespace msg = protocol::control;
using testing::MemoryControl;

// Both ends derive from the same fixed bytes (0, 3, 6 up to 189) and the same hash, so their keys
// match. Only `responder` differs, and it makes one end's send key the other end's receive key.
keys::SessionKeys derive(bool responder) {
  std::array<std::uint8_t, 64> split{};
  for (std::size_t i = 0; i < split.size(); ++i) split[i] = static_cast<std::uint8_t>(3 * i);
  std::array<std::uint8_t, 32> hash{};
  return keys::SessionKeys::derive(split, hash, responder);
}

const TransportError kUnauthenticated = TransportError::unauthenticated();

// A host and a device, each with its sealed channel over one in-memory pair.
struct Link {
  // The session keys come from member initializers, so they are ready before this body hands them
  // to the two channels.
  Link() {
    std::tie(host_raw, device_raw) = MemoryControl::pair();
    host = std::make_shared<SealedControl>(host_raw, host_keys.control_send, host_keys.control_recv);
    device = std::make_shared<SealedControl>(device_raw, device_keys.control_send, device_keys.control_recv);
  }
  keys::SessionKeys host_keys = derive(true);
  keys::SessionKeys device_keys = derive(false);
  std::shared_ptr<MemoryControl> host_raw, device_raw;
  std::shared_ptr<SealedControl> host, device;
};

msg::ControlMessage hello() {
  msg::Hello h;
  h.display_width = 2732;
  h.display_height = 2048;
  h.refresh_millihertz = 120000;
  h.decoders = protocol::CodecSet(3);
  return h;
}

TEST(SealedControl, CarriesMessagesBothWaysOnlyAsSealedMessages) {
  Link link;
  ASSERT_TRUE(link.device->send(hello()).ok());
  ASSERT_TRUE(link.device->send(msg::DeviceHeld{protocol::orientation::Orientation::Portrait}).ok());
  // On the wire: tag 11 only, the body plus 16 bytes of tag, nothing in the clear.
  auto wire = link.host_raw->inbox().take_all();
  ASSERT_EQ(wire.size(), 2u);
  auto* first = std::get_if<msg::Sealed>(&wire[0]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->payload.size(), msg::encode_body(hello())->size() + 16);
  EXPECT_NE(std::get<msg::Sealed>(wire[1]).payload, std::get<msg::Sealed>(wire[0]).payload);
  // The order must be kept when putting them back: the host opens the first message with nonce 0
  // and the second with nonce 1.
  for (auto& m : wire) link.host_raw->inbox().push(std::move(m));

  auto got = link.host->recv(1s);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, hello());
  got = link.host->recv(1s);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_TRUE(std::holds_alternative<msg::DeviceHeld>(**got));

  // The other direction has its own key and counter, so this is message 0 there although two
  // messages already went the other way.
  ASSERT_TRUE(link.host->send(msg::Goodbye{msg::GoodbyeReason::TimedOut}).ok());
  got = link.device->recv(1s);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, msg::ControlMessage(msg::Goodbye{msg::GoodbyeReason::TimedOut}));

  // Nothing waiting: none after the time-out; a closed inner channel passes on.
  got = link.host->recv(0ms);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  link.host_raw->close();
  EXPECT_EQ(link.host->recv(10ms).error(), TransportError::closed());
}

TEST(SealedControl, NeverSealsHandshakeLayerMessages) {
  Link link;
  const msg::ControlMessage kRefused[] = {msg::HandshakeStart{}, msg::Handshake{base::Bytes(48, 1)},
                                          msg::Sealed{base::Bytes(32, 2)}};
  for (const auto& m : kRefused) {
    auto sent = link.device->send(m);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().text(), "protocol error: invalid value in field `sealed message`");
  }
  EXPECT_EQ(link.host_raw->inbox().size(), 0u);
  // A message the codec refuses is refused before sealing.
  msg::Hello bad = std::get<msg::Hello>(hello());
  // The zero width is the only difference from the accepted hello, so it alone causes the refusal.
  bad.display_width = 0;
  EXPECT_EQ(link.device->send(bad).error().kind(), TransportError::Kind::Protocol);
  EXPECT_EQ(link.host_raw->inbox().size(), 0u);
}

TEST(SealedControl, RefusesWhatDidNotComeSealedByThePeer) {
  // Each case puts one message on the host's wire as the device's first.
  struct Case {
    const char* what;
    // Gets the Link so that a case can seal with its real keys or channels; the returned message
    // is then pushed to the host.
    std::function<msg::ControlMessage(Link&)> make;
    TransportError expected;
  } kCases[] = {
      {"a clear Hello", [](Link&) { return hello(); }, kUnauthenticated},
      {"a clear handshake message", [](Link&) { return msg::ControlMessage(msg::Handshake{{1, 2, 3}}); },
       kUnauthenticated},
      {"a tampered sealed message",
       [](Link& l) {
         // Sealed by the real device channel and taken off again, so the altered copy is the only
         // message the host gets.
         EXPECT_TRUE(l.device->send(hello()).ok());
         auto m = *l.host_raw->inbox().pop(0ms);
         std::get<msg::Sealed>(m).payload[3] ^= 0x40;
         return m;
       },
       kUnauthenticated},
      {"a message sealed with the wrong key",
       [](Link& l) {
         // The host's own send key: a reflected message.
         EXPECT_TRUE(l.host->send(hello()).ok());
         // It was sealed with counter 0, the one the host expects next, so only the key is wrong.
         return *l.device_raw->inbox().pop(0ms);
       },
       kUnauthenticated},
      {"a sealed handshake message",
       [](Link& l) {
         // A fresh Direction starts at counter 0 under the device's real key, so this message
         // authenticates. The refusal comes from what it opens into.
         Direction d(l.device_keys.control_send);
         base::Bytes body = *msg::encode_body(msg::Handshake{base::Bytes(64, 7)});
         // Room for the tag is added at the end; `data` spans only the body before it, which is
         // encrypted in place.
         body.resize(body.size() + 16);
         auto data = std::span(body).first(body.size() - 16);
         EXPECT_TRUE(d.cipher().seal(*d.next_nonce(), {}, data, std::span(body).last<16>()));
         return msg::ControlMessage(msg::Sealed{body});
       },
       kUnauthenticated},
      {"a sealed body that does not decode",
       [](Link& l) {
         Direction d(l.device_keys.control_send);
         base::Bytes body = {0x00, 1, 2, 3};  // tag 0
         body.resize(body.size() + 16);
         // The 4 body bytes are encrypted and the tag fills bytes 4 to 19. Authentication passes,
         // so the decoder's own error for tag 0 comes through instead of Unauthenticated.
         auto data = std::span(body).first(4);
         EXPECT_TRUE(d.cipher().seal(*d.next_nonce(), {}, data, std::span(body).last<16>()));
         return msg::ControlMessage(msg::Sealed{body});
       },
       TransportError::protocol(protocol::ProtocolError::unknown_message(0))},
  };
  for (const Case& c : kCases) {
    // A new Link for each case, because an error leaves the counters out of step and would spoil
    // the next case.
    Link link;
    link.host_raw->inbox().push(c.make(link));
    auto got = link.host->recv(1s);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error(), c.expected) << c.what;
  }
  EXPECT_EQ(kUnauthenticated.text(), "a message failed authentication");
}

TEST(SealedControl, AReplayedOrReorderedMessageFailsAuthentication) {
  Link link;
  ASSERT_TRUE(link.device->send(msg::InputStatus{true}).ok());
  ASSERT_TRUE(link.device->send(msg::InputStatus{false}).ok());
  auto wire = link.host_raw->inbox().take_all();
  // Only the second message is delivered. It was sealed with counter 1 while the host still
  // expects 0, so it fails although its key and bytes are right.
  link.host_raw->inbox().push(wire[1]);
  EXPECT_EQ(link.host->recv(1s).error(), kUnauthenticated);
}

TEST(SealedControl, DirectionNeverUsesTheLastCounter) {
  keys::Key key;
  base::fill_random(key.span());
  Direction d(key);
  EXPECT_EQ(d.next_nonce(), keys::nonce(0));
  EXPECT_EQ(d.next_nonce(), keys::nonce(1));
  // Starting at 2^64-2 leaves exactly one usable nonce. The two calls after it show that the
  // counter stays exhausted and does not wrap round to 0.
  Direction late(key, UINT64_MAX - 1);
  EXPECT_EQ(late.next_nonce(), keys::nonce(UINT64_MAX - 1));
  EXPECT_FALSE(late.next_nonce());
  EXPECT_FALSE(late.next_nonce());
}

TEST(SealedControl, ConcurrentSendersLeaveInCounterOrder) {
  Link link;
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(link.device->send(msg::Empty{}).ok());
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads * kEach; ++i) {
    // The host opens the 200 messages with nonces 0 to 199 in turn, so a single message that left
    // out of counter order would fail here. Holding the send lock across the inner send is what
    // prevents that.
    auto got = link.host->recv(1s);
    ASSERT_TRUE(got.ok() && got->has_value()) << i;
  }
}

}  // namespace
}  // namespace transport::secure::sealed_control
