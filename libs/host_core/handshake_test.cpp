/*
 * Runs both halves of the Hello exchange against a scripted channel, without a network or real
 * waiting. Tests queue what recv returns, call the function, then check both its result and the
 * messages recorded by send. Tables cover the first message received and the stream sizes and
 * rates chosen; separate tests cover the zero timeout, pointer forwarding and refusals.
 */
#include "host_core/handshake.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace host_core::handshake {
namespace {

namespace msg = protocol::control;
using protocol::Codec;
using protocol::CodecSet;
using Received = base::Result<std::optional<msg::ControlMessage>, transport::TransportError>;

// Gives scripted receive results and records what is sent.
class ScriptedControl final : public transport::control::ControlChannel {
 public:
  // Records the message before failing, so even a failed send shows up in `sent`.
  base::Result<void, transport::TransportError> send(const msg::ControlMessage& m) override {
    sent.push_back(m);
    if (fail_sends) return base::Err{transport::TransportError::closed()};
    return base::ok;
  }
  // An empty script gives an empty optional at once, which the caller takes as a timeout. Each
  // wait is recorded, so a test can tell whether recv was called at all.
  Received recv(std::chrono::microseconds timeout) override {
    waits.push_back(timeout);
    if (script.empty()) return std::optional<msg::ControlMessage>{};
    Received r = std::move(script.front());
    script.pop_front();
    return r;
  }
  std::deque<Received> script;
  std::vector<msg::ControlMessage> sent;
  std::vector<std::chrono::microseconds> waits;
  bool fail_sends = false;
};

// The defaults describe a landscape 60 Hz panel without an AV1 decoder. Equal arguments give equal
// Hellos, which lets a test compare the received one with a fresh call.
msg::Hello hello(std::uint16_t w = 2732, std::uint16_t h = 2048) {
  msg::Hello m;
  m.display_width = w;
  m.display_height = h;
  m.refresh_millihertz = 60000;
  m.decoders = *CodecSet::of({Codec::H264, Codec::Hevc});
  return m;
}

TEST(ReceiveHello, FirstMessageTable) {
  using transport::TransportError;
  using protocol::ProtocolError;
  struct Case {
    const char* what;
    std::optional<Received> received;  // none: nothing arrives
    std::string error;                 // empty: the Hello is given
    // None means that nothing at all may be sent, not even a Reject.
    std::optional<msg::RejectReason> reject;
  };
  const Case cases[] = {
      {"a Hello", Received(std::optional<msg::ControlMessage>(hello())), "", std::nullopt},
      {"nothing in time", std::nullopt, "the client sent no Hello in time", std::nullopt},
      {"protocol version 5", Received(base::Err{TransportError::protocol(ProtocolError::version_mismatch(5))}),
       "client refused: UnsupportedVersion", msg::RejectReason::UnsupportedVersion},
      {"a Hello out of range", Received(base::Err{TransportError::protocol(ProtocolError::invalid_field("display width"))}),
       "client refused: InvalidHello", msg::RejectReason::InvalidHello},
      {"a Goodbye", Received(std::optional<msg::ControlMessage>(msg::Goodbye{})), "client refused: InvalidHello",
       msg::RejectReason::InvalidHello},
      {"the channel closed", Received(base::Err{TransportError::closed()}),
       "control channel failed: connection closed by the peer", std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedControl control;
    // With nothing queued, the channel itself reports that no message came.
    if (c.received) control.script.push_back(*c.received);
    auto got = receive_hello(control, std::chrono::seconds(5));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.what;
      EXPECT_EQ(*got, hello()) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().text(), c.error) << c.what;
    }
    if (c.reject) {
      ASSERT_EQ(control.sent.size(), 1u) << c.what;
      // The version is written out as 6 rather than taken from the protocol constant, so a version
      // change makes this check fail until it is updated.
      EXPECT_EQ(std::get<msg::Reject>(control.sent[0]), (msg::Reject{6, *c.reject})) << c.what;
    } else {
      EXPECT_TRUE(control.sent.empty()) << c.what;
    }
  }
}

TEST(ReceiveHello, ZeroTimeOutFailsWithoutWaiting) {
  ScriptedControl control;
  auto got = receive_hello(control, std::chrono::microseconds(0));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), HandshakeError::Kind::NoHello);
  // An empty list shows that recv was not called, which the error kind alone could not, since a
  // real timeout gives NoHello too.
  EXPECT_TRUE(control.waits.empty());
}

// The encoders list H264 first but the preference lists Hevc first, so a result of Hevc shows that
// the preference decides. Session id and port are fixed values that the tests look for in the
// answer.
HostOffer offer(std::uint16_t w, std::uint16_t h) {
  HostOffer o;
  o.encoders = {Codec::H264, Codec::Hevc};
  o.preference = {Codec::Hevc, Codec::H264};
  o.session_id = 77;
  o.max_refresh_millihertz = 120000;
  o.video_port = 50000;
  o.width = w;
  o.height = h;
  o.pointer = true;
  return o;
}

// The portrait row scales 2732x2048 to a width of 2048 and a height of 1535, rounded down to 1534.
// A 1920x1080 offer already fits the 2048x2732 portrait box, so it keeps its landscape shape.
// 3001x1001 fits its box as well and is only rounded to even sides.
TEST(AnswerHello, StreamTable) {
  struct Case {
    const char* what;
    msg::Hello hello;
    HostOffer offer;
    bool portrait;
    std::uint16_t want_w, want_h;
    std::uint32_t want_rate;
  };
  // Together with the 500 limit of very_slow, this rate of 1000 gives a minimum of 500, which the
  // lower bound raises to 1000.
  msg::Hello slow = hello(1920, 1080);
  slow.refresh_millihertz = 1000;
  HostOffer limited = offer(1920, 1080);
  limited.max_refresh_millihertz = 30000;
  HostOffer very_slow = offer(1920, 1080);
  very_slow.max_refresh_millihertz = 500;
  const Case cases[] = {
      {"landscape panel, full offer", hello(), offer(2732, 2048), false, 2732, 2048, 60000},
      {"portrait panel, scaled and rounded", hello(), offer(2732, 2048), true, 2048, 1534, 60000},
      {"portrait panel, 1080p offer fits", hello(), offer(1920, 1080), true, 1920, 1080, 60000},
      {"odd offer rounded down", hello(4000, 3000), offer(3001, 1001), false, 3000, 1000, 60000},
      {"offer limits the rate", hello(1920, 1080), limited, false, 1920, 1080, 30000},
      {"rate raised to 1 Hz", slow, very_slow, false, 1920, 1080, 1000},
      {"zero sides count as 1, then 2", hello(), offer(0, 0), false, 2, 2, 60000},
  };
  for (const auto& c : cases) {
    ScriptedControl control;
    auto got = answer_hello(control, c.hello, c.offer, c.portrait, true);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().text();
    EXPECT_EQ(got->stream_width, c.want_w) << c.what;
    EXPECT_EQ(got->stream_height, c.want_h) << c.what;
    EXPECT_EQ(got->frame_rate_millihertz, c.want_rate) << c.what;
    // Exactly one message may go out, and std::get throws if it is not a HelloAccept.
    ASSERT_EQ(control.sent.size(), 1u) << c.what;
    const auto& accept = std::get<msg::HelloAccept>(control.sent[0]);
    EXPECT_EQ(accept.stream_width, c.want_w) << c.what;
    EXPECT_EQ(accept.codec, Codec::Hevc) << c.what;
    EXPECT_EQ(accept.video_port, 50000) << c.what;
    EXPECT_EQ(accept.session_id, 77u) << c.what;
    EXPECT_EQ(accept.orientation.orientation, c.portrait ? protocol::orientation::Orientation::Portrait
                                                         : protocol::orientation::Orientation::Landscape);
    EXPECT_TRUE(accept.orientation.follow_rotation);
  }
}

// Goes through all four combinations and checks the returned value as well as the message sent,
// since the host and the device must agree on it.
TEST(AnswerHello, PointerForwardingNeedsBothSides) {
  for (bool wants : {false, true})
    for (bool can : {false, true}) {
      msg::Hello h = hello();
      h.wants_pointer = wants;
      HostOffer o = offer(1920, 1080);
      o.pointer = can;
      ScriptedControl control;
      auto got = answer_hello(control, h, o, false, false);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->pointer_forwarding, wants && can);
      EXPECT_EQ(std::get<msg::HelloAccept>(control.sent[0]).pointer_forwarding, wants && can);
    }
}

TEST(AnswerHello, Refusals) {
  // The offer encodes H264 and Hevc only, so an AV1 decoder leaves no common codec.
  msg::Hello av1_only = hello();
  av1_only.decoders = *CodecSet::of({Codec::Av1});
  ScriptedControl control;
  auto got = answer_hello(control, av1_only, offer(1920, 1080), false, false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "client refused: NoCommonCodec");
  EXPECT_EQ(std::get<msg::Reject>(control.sent.at(0)), (msg::Reject{6, msg::RejectReason::NoCommonCodec}));

  // Here the Hello is acceptable and only sending the answer fails. The result must be a Transport
  // error, not an accepted session the device was never told about.
  ScriptedControl broken;
  broken.fail_sends = true;
  auto failed = answer_hello(broken, hello(), offer(1920, 1080), false, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), HandshakeError::Kind::Transport);
  EXPECT_EQ(failed.error().text(), "control channel failed: connection closed by the peer");
}

}  // namespace
}  // namespace host_core::handshake
