/*
 * Checks the control message codec against hand-written bytes, then checks how FrameDecoder cuts a
 * byte stream into messages. Byte strings are written as grouped hex text, glued together with cat
 * and repeat and turned into bytes by hex. The table tests keep one row per rule, so a failing row
 * is named through SCOPED_TRACE. The stream tests build their input with frame_of, push it in
 * pieces and collect the results with drain. They rely on sample_messages being ordered by tag,
 * which the round-trip test checks first.
 */
#include "protocol/control.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "protocol/detail/frame.hpp"
#include "protocol/testing/samples.hpp"

namespace protocol::control {
namespace {

using protocol::testing::hex;
using protocol::testing::sample_messages;
using E = ProtocolError;

// Field groups of the golden bodies below.
constexpr std::string_view kHelloHead = "01 | 53574f4e | 0006";  // tag, "SWON", version 6
// Both codecs in the last byte are bits, not a count: 1 for H.264 plus 2 for HEVC gives 03.
constexpr std::string_view kHelloFields = "0800 | 0600 | 0001d4c0 | 03";  // 2048 x 1536, 120 Hz, H.264+HEVC
// tag 2, version, session 42, port 48000, HEVC, 1920 x 1080, 60 Hz
constexpr std::string_view kAcceptHead = "02 | 0006 | 0000002a | bb80 | 02 | 0780 | 0438 | 0000ea60";

// Each part gets a space after it, the last one included, so a result can be followed directly by
// more digits, as the `head + "2000 ..."` rows do. hex has to skip spaces and bars for these
// strings to work.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p).push_back(' ');
  return out;
}

// Adds no separators, so n counts bytes when `byte` is two hex digits: repeat("ab", 32) is 64
// characters and 32 bytes.
std::string repeat(std::string_view byte, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(byte);
  return out;
}

// Pins the exact bytes, which a round trip alone could not do, since an encoder and a decoder
// sharing the same mistake would still agree.
TEST(ControlBody, GoldenHelloWithAndWithoutCapabilities) {
  Hello plain{2048, 1536, 120000, CodecSet(3), false, std::nullopt};
  auto body = encode_body(plain);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, hex(cat({kHelloHead, kHelloFields})));
  // One tag byte, then magic 4, version 2, width 2, height 2, refresh 4 and decoders 1, which
  // makes 15. No capabilities byte is written when there is nothing to announce.
  EXPECT_EQ(body->size(), 1u + 15u);

  // Pointer is capability bit 1 and physical size is bit 2, so both give 3. The size adds two
  // 16-bit sides after that byte, and the body grows from 16 to 21 bytes.
  Hello full = plain;
  full.wants_pointer = true;
  full.physical_size = PhysicalSize{196, 147};
  body = encode_body(full);
  ASSERT_TRUE(body.ok());
  // capabilities 3 (pointer, size follows), 196 x 147
  EXPECT_EQ(*body, hex(cat({kHelloHead, kHelloFields, "03 | 00c4 | 0093"})));

  // Decoding the golden bytes must give back the full message, including the two optional fields.
  auto decoded = decode_message(*body);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, ControlMessage(full));
}

// The fixed part is version 2, session 4, port 2, codec 1, width 2, height 2, rate 4 and
// orientation 2, which is 19 bytes after the tag.
TEST(ControlBody, GoldenHelloAcceptIsNineteenOrTwentyBytes) {
  HelloAccept accept{42, 48000, Codec::Hevc, 1920, 1080, 60000,
                     {orientation::Orientation::Landscape, false}, false};
  auto body = encode_body(accept);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, hex(cat({kAcceptHead, "01 00"})));  // landscape, fixed
  EXPECT_EQ(body->size(), 1u + 19u);

  // The features byte exists only when forwarding is on. Off is expressed by leaving the byte out,
  // so the two encodings differ in length and not just in value.
  accept.pointer_forwarding = true;
  body = encode_body(accept);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, hex(cat({kAcceptHead, "01 00 | 01"})));
  EXPECT_EQ(body->size(), 1u + 20u);
}

// Runs one sample of each tag through both encoders. A new message type has to be added to the
// samples in tag order and counted here.
TEST(ControlBody, EverySampleRoundTripsThroughBodyAndFrame) {
  const auto samples = sample_messages();
  ASSERT_EQ(samples.size(), 19u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const ControlMessage& m = samples[i];
    SCOPED_TRACE(::testing::Message() << "tag " << int(tag_of(m)));
    // Sample i carries tag i + 1. Other tests here pick samples by index on that basis, for
    // example samples[3] for tag 4.
    EXPECT_EQ(tag_of(m), i + 1);
    auto body = encode_body(m);
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ((*body)[0], tag_of(m));
    auto back = decode_message(*body);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, m);

    // A frame is the same body behind a four-byte big-endian length. Byte 3 is therefore the low
    // byte of the body size: a body of 16 bytes starts with 00 00 00 10.
    auto frame = encode_frame(m);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->size(), body->size() + 4);
    EXPECT_EQ(std::vector(frame->begin() + 4, frame->end()), *body);
    EXPECT_EQ(frame->at(3), body->size() & 0xff);
  }
}

// The body is kept as hex text and converted when the row runs, so the digits can be grouped by
// field.
struct DecodeCase {
  const char* what;
  std::string body;
  std::optional<E> error;  // none: the body decodes
};

// Covers the limits of each field from both sides, plus the order of the checks, which decides the
// error reported when a body breaks several rules.
TEST(ControlBody, DecodeTable) {
  // Ends in a space and stops after the version, so each row can supply its own width, height,
  // refresh and decoders.
  const std::string head = cat({kHelloHead});
  // Several rows break two rules at once to fix which error wins. A wrong magic wins over the
  // missing version behind it. Codec 4 is reported although the port is 0, and orientation 3
  // likewise, so the port is judged after those fields are read. With capabilities 06 and a zero
  // side, the size is reported before the undefined bit 4. Reordering checks in the decoder
  // changes these results even if the same bodies are still refused.
  const DecodeCase cases[] = {
      {"empty body", "", E::truncated()},
      {"tag 0 is not defined", "00", E::unknown_message(0x00)},
      {"tag 20 is not defined", "14", E::unknown_message(0x14)},
      {"tag 33 is not defined", "21", E::unknown_message(0x21)},
      // Hello
      {"hello with another magic", "01 53574f58 0006" + cat({kHelloFields}), E::bad_magic()},
      {"hello magic checked before truncation", "01 53574f58", E::bad_magic()},
      {"hello of version 5", "01 53574f4e 0005" + cat({kHelloFields}), E::version_mismatch(5)},
      {"hello of 15 bytes has no capabilities", cat({kHelloHead, kHelloFields}), std::nullopt},
      {"hello one byte short", cat({kHelloHead, "0800 0600 0001d4c0"}), E::truncated()},
      {"hello width 8192", head + "2000 0600 0001d4c0 03", std::nullopt},
      {"hello width 8193", head + "2001 0600 0001d4c0 03", E::invalid_field("display width")},
      {"hello width 0", head + "0000 0600 0001d4c0 03", E::invalid_field("display width")},
      {"hello height 0", head + "0800 0000 0001d4c0 03", E::invalid_field("display height")},
      {"hello refresh 1000", head + "0800 0600 000003e8 03", std::nullopt},
      {"hello refresh 480000", head + "0800 0600 00075300 03", std::nullopt},
      {"hello refresh 999", head + "0800 0600 000003e7 03", E::invalid_field("refresh rate")},
      {"hello refresh 480001", head + "0800 0600 00075301 03", E::invalid_field("refresh rate")},
      {"hello decoders 0", head + "0800 0600 0001d4c0 00", E::invalid_field("decoders")},
      {"hello decoders 8", head + "0800 0600 0001d4c0 08", E::invalid_field("decoders")},
      {"hello decoders tested before width", head + "0000 0600 0001d4c0 00",
       E::invalid_field("decoders")},
      {"hello capabilities byte 0", cat({kHelloHead, kHelloFields, "00"}),
       E::invalid_field("client capabilities")},
      {"hello capabilities 4", cat({kHelloHead, kHelloFields, "04"}),
       E::invalid_field("client capabilities")},
      {"hello physical 4095 x 1", cat({kHelloHead, kHelloFields, "02 0fff 0001"}), std::nullopt},
      {"hello physical side 4096", cat({kHelloHead, kHelloFields, "02 1000 0001"}),
       E::invalid_field("physical size")},
      {"hello physical side 0", cat({kHelloHead, kHelloFields, "03 0010 0000"}),
       E::invalid_field("physical size")},
      {"hello physical size read before high bits", cat({kHelloHead, kHelloFields, "06 0000 0001"}),
       E::invalid_field("physical size")},
      {"hello physical size cut short", cat({kHelloHead, kHelloFields, "02 0010"}), E::truncated()},
      {"hello with a byte after the pointer flag", cat({kHelloHead, kHelloFields, "01 00"}),
       E::trailing_bytes()},
      // HelloAccept
      {"accept of version 7", "02 0007 0000002a bb80 02 0780 0438 0000ea60 0100",
       E::version_mismatch(7)},
      {"accept codec 0", "02 0006 0000002a bb80 00 0780 0438 0000ea60 0100",
       E::invalid_field("codec")},
      {"accept codec 4 before the port", "02 0006 0000002a 0000 04 0780 0438 0000ea60 0100",
       E::invalid_field("codec")},
      {"accept features 2", cat({kAcceptHead, "0100 02"}), E::invalid_field("session features")},
      {"accept orientation 3", cat({kAcceptHead, "0300"}), E::invalid_field("orientation")},
      {"accept orientation flags 2", cat({kAcceptHead, "0102"}),
       E::invalid_field("orientation flags")},
      {"accept without orientation", cat({kAcceptHead}), E::truncated()},
      {"accept port 0", "02 0006 0000002a 0000 02 0780 0438 0000ea60 0100",
       E::invalid_field("video port")},
      {"accept orientation read before port test", "02 0006 0000002a 0000 02 0780 0438 0000ea60 0300",
       E::invalid_field("orientation")},
      {"accept width 0", "02 0006 0000002a bb80 02 0000 0438 0000ea60 0100",
       E::invalid_field("stream width")},
      {"accept height 8193", "02 0006 0000002a bb80 02 0780 2001 0000ea60 0100",
       E::invalid_field("stream height")},
      {"accept frame rate 999", "02 0006 0000002a bb80 02 0780 0438 000003e7 0100",
       E::invalid_field("frame rate")},
      {"accept trailing byte", cat({kAcceptHead, "0100 01 00"}), E::trailing_bytes()},
      // Reject, Goodbye, InputStatus
      {"reject of any host version", "03 0009 02", std::nullopt},
      {"reject reason 0", "03 0006 00", E::invalid_field("reject reason")},
      {"reject reason 5", "03 0006 05", E::invalid_field("reject reason")},
      {"reject without reason", "03 0006", E::truncated()},
      {"goodbye reason 0", "04 00", E::invalid_field("goodbye reason")},
      {"goodbye reason 5", "04 05", E::invalid_field("goodbye reason")},
      {"goodbye reason 4 from a device", "04 04", std::nullopt},
      {"input status 2", "05 02", E::invalid_field("input status")},
      // Handshake messages
      {"handshake start", "09 53574f4e 0006" + repeat("ab", 32), std::nullopt},
      {"handshake start bad magic", "09 00000000 0006" + repeat("ab", 32), E::bad_magic()},
      {"handshake start version 5", "09 53574f4e 0005" + repeat("ab", 32), E::version_mismatch(5)},
      {"handshake start short", "09 53574f4e 0006" + repeat("ab", 31), E::truncated()},
      {"handshake start long", "09 53574f4e 0006" + repeat("ab", 33), E::trailing_bytes()},
      {"handshake of 128 bytes", "0a" + repeat("11", 128), std::nullopt},
      {"handshake of 129 bytes", "0a" + repeat("11", 129), E::too_long(129, 128)},
      {"handshake empty", "0a", E::invalid_field("handshake")},
      {"sealed of 17 bytes", "0b" + repeat("22", 17), std::nullopt},
      {"sealed of 16 bytes", "0b" + repeat("22", 16), E::invalid_field("sealed")},
      {"sealed of 4095 bytes", "0b" + repeat("22", 4095), std::nullopt},
      {"sealed of 4096 bytes", "0b" + repeat("22", 4096), E::too_long(4096, 4095)},
      // Pairing, orientation, empty
      {"pair challenge short", "0d" + repeat("33", 64), E::truncated()},
      {"pair proof long", "0e" + repeat("44", 33), E::trailing_bytes()},
      {"new orientation portrait following", "10 02 01", std::nullopt},
      {"new orientation 3", "10 03 00", E::invalid_field("orientation")},
      {"new orientation flags 2", "10 01 02", E::invalid_field("orientation flags")},
      {"device held 3", "11 03", E::invalid_field("orientation")},
      {"device held 0", "11 00", E::invalid_field("orientation")},
      {"empty alone", "13", std::nullopt},
      {"empty with a byte", "13 00", E::trailing_bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_message(hex(c.body));
    // A row without an error expects success only; the decoded values are checked in the next
    // test.
    if (c.error) {
      // ASSERT leaves the test at once, because error() on a successful result would be
      // meaningless. The comparisons below use EXPECT, so later rows still run after a mismatch.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
      // The text is compared too, so a difference in the rendered message shows up even when the
      // records match.
      EXPECT_EQ(r.error().text(), c.error->text());
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
    }
  }
}

// Looks at values the table ignores, mainly optional parts that are absent or appear on their own.
TEST(ControlBody, DecodedFieldsOfNonDefaultCases) {
  auto portrait = decode_message(hex("10 02 01"));
  ASSERT_TRUE(portrait.ok());
  // The second byte, 02, is Portrait and the third, 01, sets the flag. Both differ from the
  // landscape, fixed form used in the golden accept.
  EXPECT_EQ(*portrait, ControlMessage(NewOrientation{orientation::Orientation::Portrait, true}));

  // Capabilities 02 announces a size without the pointer bit, so one option must not switch on the
  // other. 0fff is 4095, the largest side accepted.
  auto hello = decode_message(hex(cat({kHelloHead, kHelloFields, "02 0fff 0001"})));
  ASSERT_TRUE(hello.ok());
  const auto& h = std::get<Hello>(*hello);
  EXPECT_FALSE(h.wants_pointer);
  EXPECT_EQ(h.physical_size, (PhysicalSize{4095, 1}));
  // Decoders 03 holds bits 1 and 2 but not bit 4, so HEVC is in the set and AV1 is not.
  EXPECT_TRUE(h.decoders.contains(Codec::Hevc));
  EXPECT_FALSE(h.decoders.contains(Codec::Av1));

  auto plain = decode_message(hex(cat({kHelloHead, kHelloFields})));
  ASSERT_TRUE(plain.ok());
  // A missing capabilities byte must decode to no size at all, not to a size of 0 x 0.
  EXPECT_FALSE(std::get<Hello>(*plain).physical_size.has_value());
  EXPECT_FALSE(std::get<Hello>(*plain).wants_pointer);

  auto reject = decode_message(hex("03 0009 03"));  // reason InvalidHello
  ASSERT_TRUE(reject.ok());
  // The host version 9 is kept as received. A Reject is not held to our own version, so a peer
  // speaking another one can still have its refusal read.
  EXPECT_EQ(*reject, ControlMessage(Reject{9, RejectReason::InvalidHello}));
}

// Pairs an invalid message with the error that both encoding entry points must report.
struct EncodeCase {
  const char* what;
  ControlMessage message;
  E error;
};

// The encoders apply field rules of their own, so a bad message fails at the sender and not first
// at the peer's decoder.
TEST(ControlBody, EncodeRefusesBadFields) {
  // Both base messages are valid, so a row fails only because of the change it makes.
  const Hello hello{2048, 1536, 120000, CodecSet(1), false, std::nullopt};
  const HelloAccept accept{1, 5000, Codec::H264, 1280, 720, 30000, {}, false};
  // Takes the message by value, changes that copy and returns it. The shared `hello` and `accept`
  // stay as they are from row to row.
  auto with = [](auto m, auto&& change) {
    change(m);
    return m;
  };
  // The row with width 0 and refresh 0 fixes the order: width is reported first. The payload rows
  // sit just outside the limits, 129 bytes against 128 for a handshake, and 16 and 4096 for a
  // sealed payload that may hold 17 to 4095.
  const EncodeCase cases[] = {
      {"hello width 0", with(hello, [](Hello& h) { h.display_width = 0; }),
       E::invalid_field("display width")},
      {"hello width 8193", with(hello, [](Hello& h) { h.display_width = 8193; }),
       E::invalid_field("display width")},
      {"hello height 8193", with(hello, [](Hello& h) { h.display_height = 8193; }),
       E::invalid_field("display height")},
      {"hello refresh 480001", with(hello, [](Hello& h) { h.refresh_millihertz = 480001; }),
       E::invalid_field("refresh rate")},
      {"hello physical side 4096",
       with(hello, [](Hello& h) { h.physical_size = PhysicalSize{4096, 10}; }),
       E::invalid_field("physical size")},
      {"hello width tested before refresh",
       with(hello, [](Hello& h) { h.display_width = 0; h.refresh_millihertz = 0; }),
       E::invalid_field("display width")},
      {"accept port 0", with(accept, [](HelloAccept& a) { a.video_port = 0; }),
       E::invalid_field("video port")},
      {"accept width 0", with(accept, [](HelloAccept& a) { a.stream_width = 0; }),
       E::invalid_field("stream width")},
      {"accept height 0", with(accept, [](HelloAccept& a) { a.stream_height = 0; }),
       E::invalid_field("stream height")},
      {"accept frame rate 999", with(accept, [](HelloAccept& a) { a.frame_rate_millihertz = 999; }),
       E::invalid_field("frame rate")},
      {"handshake empty", Handshake{}, E::invalid_field("handshake")},
      {"handshake of 129 bytes", Handshake{base::Bytes(129, 1)}, E::too_long(129, 128)},
      {"sealed of 16 bytes", Sealed{base::Bytes(16, 1)}, E::invalid_field("sealed")},
      {"sealed of 4096 bytes", Sealed{base::Bytes(4096, 1)}, E::too_long(4096, 4095)},
      {"introduce with a bad name", Introduce{1, false, {}, {}, ""},
       E::invalid_field("device name")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh buffer for each row, so nothing left by an earlier row can affect this one.
    base::Bytes out;
    auto into = encode_into(c.message, out);
    ASSERT_FALSE(into.ok());
    EXPECT_EQ(into.error(), c.error);
    // encode_frame must pass on the same error unchanged, without replacing it with one about the
    // frame.
    auto frame = encode_frame(c.message);
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error(), c.error);
  }
}

// Two different limits are at work: encode_body stops at 4079 bytes, while encode_frame allows a
// body of 4096.
TEST(ControlBody, BodyAndFrameLimits) {
  // A sealed payload of n bytes makes a body of n + 1.
  auto fits = encode_body(Sealed{base::Bytes(4078, 7)});
  // 4078 payload bytes and the tag make 4079, exactly the limit. One more byte makes 4080, and the
  // error carries that body size, not the payload size.
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->size(), 4079u);
  auto too_big = encode_body(Sealed{base::Bytes(4079, 7)});
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), E::too_long(4080, 4079));

  // The largest frame: a 4096-byte body, taken whole by the decoder.
  auto frame = encode_frame(Sealed{base::Bytes(4095, 7)});
  ASSERT_TRUE(frame.ok());
  // 4095 payload bytes plus the tag are 4096, and the four length bytes bring it to 4100. The
  // length field counts the body alone, so it reads 0x1000.
  EXPECT_EQ(frame->size(), 4100u);
  EXPECT_EQ(std::vector(frame->begin(), frame->begin() + 4), hex("00001000"));
  FrameDecoder decoder;
  decoder.push(*frame);
  auto m = decoder.next_message();
  // The result has two layers: ok() says nothing was malformed, has_value() says a whole message
  // was there. Both must hold before the payload is read.
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ(std::get<Sealed>(**m).payload.size(), 4095u);

  // No message encodes to more than 4096 bytes, so the frame guard is
  // exercised on its own.
  base::Bytes oversized(4 + 4097, 0);
  // finish_frame takes the whole buffer with its placeholder and subtracts those four bytes, so a
  // buffer of 4101 is reported as 4097.
  auto guard = detail::finish_frame(oversized);
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error(), E::too_long(4097, 4096));
  base::Bytes largest(4 + 4096, 0);
  // The length is written into the buffer passed in, so the first four zero bytes must have
  // changed afterwards.
  EXPECT_TRUE(detail::finish_frame(largest).ok());
  EXPECT_EQ(std::vector(largest.begin(), largest.begin() + 4), hex("00001000"));
}

// A set is a bit mask with H.264 as 1, HEVC as 2 and AV1 as 4. AV1 with H.264 gives 5, and HEVC
// listed twice stays 2 because bits are combined, not added. An empty list yields no set, in line
// with the decoder refusing decoders 0.
TEST(CodecSet, OfListedCodecs) {
  EXPECT_FALSE(CodecSet::of(std::span<const Codec>()).has_value());
  EXPECT_EQ(CodecSet::of({Codec::Av1, Codec::H264}), CodecSet(5));
  EXPECT_EQ(CodecSet::of({Codec::Hevc, Codec::Hevc}), CodecSet(2));
  EXPECT_EQ(CodecSet::of(kAllCodecs), CodecSet(7));
}

// The names equal the enumerator spelling, so renaming an enumerator means changing its text here
// as well.
TEST(Names, DebugTexts) {
  EXPECT_EQ(to_string(RejectReason::UnsupportedVersion), "UnsupportedVersion");
  EXPECT_EQ(to_string(RejectReason::Busy), "Busy");
  EXPECT_EQ(to_string(RejectReason::InvalidHello), "InvalidHello");
  EXPECT_EQ(to_string(RejectReason::NoCommonCodec), "NoCommonCodec");
  EXPECT_EQ(to_string(GoodbyeReason::PipelineFailed), "PipelineFailed");
}

// ---- FrameDecoder ----

base::Bytes frame_of(const ControlMessage& m) {
  // EXPECT is used because ASSERT needs a function returning void. After a failure the helper
  // returns an empty buffer and the caller carries on with it.
  auto f = encode_frame(m);
  EXPECT_TRUE(f.ok());
  return f.ok() ? *f : base::Bytes{};
}

// Drains the decoder; stops at the first error and records it.
struct Drained {
  // Messages taken before an error are kept, so a test can check both what came through and what
  // stopped it.
  std::vector<ControlMessage> messages;
  std::optional<E> error;
};
// Calls next_message until it reports an error or has no complete frame. Stopping at an error
// matters: a bad length is reported again on each call, so a loop that went on would not end.
Drained drain(FrameDecoder& d) {
  Drained out;
  for (;;) {
    auto r = d.next_message();
    if (!r.ok()) {
      out.error = r.error();
      return out;
    }
    // Success without a value means more bytes are needed. It is the normal end of a drain, not a
    // failure.
    if (!r->has_value()) return out;
    out.messages.push_back(std::move(**r));
  }
}

// A frame of n bytes must give n - 1 empty answers and then one message, so the decoder may
// neither answer early nor wait for a byte beyond the end.
TEST(FrameDecoder, OneByteAtATimeYieldsTheMessageOnItsLastByte) {
  const ControlMessage m = sample_messages()[0];
  const base::Bytes frame = frame_of(m);
  FrameDecoder d;
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    // Asking after each single byte also covers the state where only part of the four-byte length
    // has arrived.
    d.push(std::span(frame).subspan(i, 1));
    auto r = d.next_message();
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->has_value()) << "after byte " << i;
  }
  d.push(std::span(frame).last(1));
  auto got = drain(d);
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0], m);
  EXPECT_FALSE(got.error);
  // Nothing may be left over, or those bytes would be read as the next frame's length.
  EXPECT_EQ(d.buffered(), 0u);
}

// A single push may hold several frames. The decoder must hand them out one by one and hold on to
// the unfinished rest.
TEST(FrameDecoder, TwoFramesAndPartOfAThirdKeepsThePart) {
  const auto samples = sample_messages();
  base::Bytes stream = frame_of(samples[1]);
  const base::Bytes second = frame_of(samples[6]);
  const base::Bytes third = frame_of(samples[14]);
  stream.insert(stream.end(), second.begin(), second.end());
  // Seven bytes are the whole length field and three bytes of the body, so the cut falls inside
  // the body with the length already known.
  stream.insert(stream.end(), third.begin(), third.begin() + 7);
  FrameDecoder d;
  d.push(stream);
  auto got = drain(d);
  ASSERT_EQ(got.messages.size(), 2u);
  EXPECT_EQ(got.messages[0], samples[1]);
  EXPECT_EQ(got.messages[1], samples[6]);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(d.buffered(), 7u);

  // Sends only the remaining bytes. The message comes out equal only if the seven held back were
  // kept in order in front of them.
  d.push(std::span(third).subspan(7));
  got = drain(d);
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0], samples[14]);
}

// After a bad length the start of the next frame can't be found, so the decoder stays stuck on the
// error instead of skipping ahead.
TEST(FrameDecoder, BadLengthStaysAndRepeats) {
  struct Case {
    const char* what;
    const char* bytes;
    E error;
  };
  // The last row has no body at all: the length is refused as soon as its four bytes are there,
  // without waiting for 4 GB to arrive.
  const Case cases[] = {
      {"length 0", "00000000 13", E::invalid_field("frame length")},
      {"length 4097", "00001001 13", E::too_long(4097, 4096)},
      {"length far beyond", "ffffffff", E::too_long(0xffffffff, 4096)},
  };
  const ControlMessage good = sample_messages()[3];
  for (const auto& c : cases) {
    // The second pass puts a valid frame in front, to show that it is still delivered and that the
    // bad length is then found at the new front of the buffer.
    for (const bool after_a_frame : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (after_a_frame ? ", after a good frame" : ""));
      FrameDecoder d;
      const base::Bytes bytes = hex(c.bytes);
      if (after_a_frame) d.push(frame_of(good));
      d.push(bytes);
      if (after_a_frame) {
        auto first = d.next_message();
        ASSERT_TRUE(first.ok() && first->has_value());
        EXPECT_EQ(**first, good);
      }
      // Repeated calls must give the same error and leave the buffer untouched. In the first row
      // that is five bytes each time, four of length and one more.
      for (int i = 0; i < 3; ++i) {
        auto r = d.next_message();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(d.buffered(), bytes.size());
      }
      d.push(hex("00"));  // the next push keeps the bad length in front
      EXPECT_EQ(d.next_message().error(), c.error);
    }
  }
}

// Here the length is sound, so the end of the frame is known and decoding can go on behind it.
// This is the opposite of a bad length, which blocks the stream.
TEST(FrameDecoder, BadBodyConsumesItsFrameOnly) {
  const ControlMessage good = sample_messages()[3];
  base::Bytes stream = hex("00000001 21 | 00000002 13 00");  // unknown tag; trailing byte
  const base::Bytes tail = frame_of(good);
  stream.insert(stream.end(), tail.begin(), tail.end());
  FrameDecoder d;
  d.push(stream);
  // The first frame has a one-byte body with tag 0x21, the second a two-byte body whose tag 13
  // takes no content. Each costs one error and is then gone.
  auto first = d.next_message();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "unknown control message type 0x21");
  auto second = d.next_message();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), E::trailing_bytes());
  // The good frame comes out intact only if both bad ones were removed to their exact end, 5 and 6
  // bytes.
  auto third = drain(d);
  ASSERT_EQ(third.messages.size(), 1u);
  EXPECT_EQ(third.messages[0], good);
  EXPECT_EQ(d.buffered(), 0u);
}

// A message of a random tag with random contents where the tag has any.
ControlMessage random_message(std::mt19937& rng) {
  // Starts from a valid sample, so a tag without a branch below is still sent, with its sample
  // contents.
  const auto samples = sample_messages();
  ControlMessage m = samples[rng() % samples.size()];
  // Captures the generator by reference, so each call moves the shared sequence on. A copy would
  // give the same bytes every time.
  auto bytes = [&rng](std::size_t n) {
    base::Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  // get_if yields null for the other types, so at most one of these branches applies. The size is
  // 1 to 128, the full range a handshake may have.
  if (auto* h = std::get_if<Handshake>(&m)) h->message = bytes(1 + rng() % 128);
  // rng() % 4079 is 0 to 4078, so the payload has 17 to 4095 bytes, both limits included.
  if (auto* s = std::get_if<Sealed>(&m)) s->payload = bytes(17 + rng() % 4079);
  if (auto* a = std::get_if<HelloAccept>(&m)) a->session_id = static_cast<std::uint32_t>(rng());
  if (auto* t = std::get_if<Touch>(&m)) t->samples[0].contacts[0].x = static_cast<std::uint16_t>(rng());
  return m;
}

TEST(FrameDecoder, ThousandFramesSplitAtRandomComeOutWholeAndInOrder) {
  // The fixed seed gives the same messages and the same cuts on each run, so a failure can be
  // repeated.
  std::mt19937 rng(20261219);
  std::vector<ControlMessage> sent;
  base::Bytes stream;
  for (int i = 0; i < 1000; ++i) {
    sent.push_back(random_message(rng));
    const base::Bytes f = frame_of(sent.back());
    stream.insert(stream.end(), f.begin(), f.end());
  }
  FrameDecoder d;
  std::vector<ControlMessage> received;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    // Mostly small pieces, sometimes several frames at once.
    const std::size_t limit = (rng() % 8 == 0) ? 20000 : 64;
    // At least one byte is taken, so the loop moves forward, and never more than remains. With a
    // limit of 20000 one piece can span several frames, even of the largest size, 4100 bytes.
    const std::size_t n = std::min<std::size_t>(stream.size() - pos, 1 + rng() % limit);
    d.push(std::span(stream).subspan(pos, n));
    pos += n;
    // Draining after each push mixes reading with partial input. Many pieces complete no frame and
    // add nothing.
    auto got = drain(d);
    ASSERT_FALSE(got.error) << got.error->text();
    for (auto& m : got.messages) received.push_back(std::move(m));
  }
  EXPECT_EQ(d.buffered(), 0u);
  // The counts are compared first, because the loop below indexes both lists by the number sent.
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(received[i], sent[i]) << "frame " << i;
}

}  // namespace
}  // namespace protocol::control
