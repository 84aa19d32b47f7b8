/*
 * Checks the datagram codec from both sides. Small helpers write raw bytes with a ByteWriter and
 * skip the encoder, so the decoder can be given values the encoder would refuse. Tables pair each
 * input with the exact error expected, or with none when it must succeed, and many inputs sit on a
 * limit or one step past it. Further tests compare encoded bytes with hex written by hand, send
 * the samples through both directions, and check that buffers are reused and payloads stay in
 * place.
 */
#include "protocol/video.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "protocol/testing/samples.hpp"

namespace protocol::video {
namespace {

using protocol::testing::hex;
using protocol::testing::sample_datagrams;
using E = ProtocolError;

constexpr std::uint32_t kSession = 0xcafe0001;

// kind | session id, then the fields a case writes.
base::Bytes datagram(std::uint8_t kind, const std::function<void(base::ByteWriter&)>& fields = {}) {
  base::Bytes out;
  base::ByteWriter w(out);
  w.u8(kind).u32(kSession);
  // An empty std::function must not be called. Without fields the result is the bare five-byte
  // header.
  if (fields) fields(w);
  return out;
}

// The size is 22 + payload, so 1154 gives a full datagram of 1176 bytes and 1155 gives 1177.
base::Bytes fragment_bytes(std::uint8_t flags, std::uint16_t index, std::uint16_t count,
                           std::size_t payload) {
  return datagram(1, [&](base::ByteWriter& w) {
    w.u32(3).u8(flags).u64(1000).u16(index).u16(count).bytes(base::Bytes(payload, 0x77));
  });
}

// `count` replaces the announced number of ranges. One range with a count of 2 makes a nack that
// ends too early.
base::Bytes nack_bytes(std::vector<FragmentRange> ranges, std::optional<std::uint8_t> count = {}) {
  return datagram(2, [&](base::ByteWriter& w) {
    w.u32(3).u8(count.value_or(static_cast<std::uint8_t>(ranges.size())));
    for (auto r : ranges) w.u16(r.first).u16(r.count);
  });
}

// Passes validate() as it stands: 3 lost of 300, 12 samples, delays 8000 to 21000. A case
// therefore fails just for the fields it changes.
const ReceiverReport kGoodReport{4, 500000, 250000, 300, 3, 12, 8000, 21000, 14000, 120};

// The version is a separate argument because the struct has no such member, which lets a case send
// version 2.
base::Bytes report_bytes(std::uint8_t version, ReceiverReport r) {
  return datagram(6, [&](base::ByteWriter& w) {
    w.u8(version).u32(r.sequence).u32(r.interval_us).u32(r.bytes_received);
    w.u32(r.fragments_expected).u32(r.fragments_lost).u16(r.delay_samples);
    w.u32(r.delay_min_us).u32(r.delay_max_us).u32(r.round_trip_us).u16(r.frame_timeout_ms);
  });
}

// A payload of 1154 gives the 1171 bytes of a valid parity datagram. length_xor is written as 0,
// as the decoder has no rule for it.
base::Bytes parity_bytes(std::uint16_t count, std::uint16_t first, std::uint16_t size,
                         std::size_t payload) {
  return datagram(7, [&](base::ByteWriter& w) {
    w.u32(3).u16(count).u16(first).u16(size).u16(0).bytes(base::Bytes(payload, 0x55));
  });
}

// Changes a copy, so kGoodReport stays the common starting point. The template lets cases pass a
// lambda with an auto parameter.
template <class F>
ReceiverReport report_with(F change) {
  ReceiverReport r = kGoodReport;
  change(r);
  return r;
}

// Cuts the bytes or pads them with zeros. The padding also serves as field values: datagram(4)
// extended to 17 bytes is a valid clock probe with id 0 and time 0.
base::Bytes resized(base::Bytes b, std::size_t n) {
  b.resize(n, 0);
  return b;
}

// Several cases break two rules at once to fix the order of the checks. Kind 0 at 1177 bytes must
// report the size, and flags 2 with count 0 must report the flags. A case without an error must
// decode.
TEST(Datagram, DecodeTable) {
  struct Case {
    const char* what;
    base::Bytes bytes;
    std::optional<E> error;
  };
  const Case cases[] = {
      {"1176-byte fragment", fragment_bytes(1, 0, 1, 1154), std::nullopt},
      {"1177 bytes, before the kind", resized(datagram(0), 1177), E::too_long(1177, 1176)},
      {"1177-byte fragment", fragment_bytes(0, 0, 1, 1155), E::too_long(1177, 1176)},
      {"empty", {}, E::truncated()},
      {"kind 0", datagram(0), E::unknown_datagram(0)},
      {"kind 10", datagram(10), E::unknown_datagram(10)},
      {"kind 10 alone", hex("0a"), E::unknown_datagram(10)},
      {"4-byte keyframe request", hex("03 cafe00"), E::truncated()},
      {"keyframe request", datagram(3), std::nullopt},
      {"6-byte keyframe request", resized(datagram(3), 6), E::trailing_bytes()},
      {"16-byte clock probe", resized(datagram(4), 16), E::truncated()},
      {"17-byte clock probe", resized(datagram(4), 17), std::nullopt},
      {"18-byte clock probe", resized(datagram(4), 18), E::trailing_bytes()},
      {"33-byte clock echo", resized(datagram(5), 33), std::nullopt},
      {"24-byte pointer", resized(datagram(8), 24), std::nullopt},
      // Fragment
      {"fragment flags 2", fragment_bytes(2, 0, 1, 10), E::invalid_field("flags")},
      {"fragment flags before count", fragment_bytes(2, 0, 0, 10), E::invalid_field("flags")},
      {"fragment count 0", fragment_bytes(0, 0, 0, 10), E::invalid_field("fragment count")},
      {"fragment count 4097", fragment_bytes(0, 0, 4097, 10), E::invalid_field("fragment count")},
      {"fragment count 4096", fragment_bytes(0, 4095, 4096, 10), std::nullopt},
      {"fragment index equal to count", fragment_bytes(0, 3, 3, 10),
       E::invalid_field("fragment index")},
      {"fragment without payload", fragment_bytes(0, 0, 1, 0), E::invalid_field("payload")},
      {"fragment header cut", resized(fragment_bytes(0, 0, 1, 0), 20), E::truncated()},
      // Nack
      {"nack of 32 ranges", nack_bytes(std::vector<FragmentRange>(32, {0, 1})), std::nullopt},
      {"nack of 0 ranges", nack_bytes({}), E::invalid_field("nack ranges")},
      {"nack of 33 ranges", nack_bytes(std::vector<FragmentRange>(33, {0, 1})),
       E::invalid_field("nack ranges")},
      {"nack range count 0", nack_bytes({{5, 0}}), E::invalid_field("nack range")},
      {"nack range 4095 + 2", nack_bytes({{4095, 2}}), E::invalid_field("nack range")},
      {"nack range 4095 + 1", nack_bytes({{4095, 1}}), std::nullopt},
      {"nack first bad range wins over a missing one", nack_bytes({{0, 1}, {4095, 2}}, 3),
       E::invalid_field("nack range")},
      {"nack announcing more ranges than it has", nack_bytes({{0, 1}}, 2), E::truncated()},
      // Report
      {"report", report_bytes(1, kGoodReport), std::nullopt},
      {"report version 2", report_bytes(2, kGoodReport), E::invalid_field("report version")},
      {"report interval 0", report_bytes(1, report_with([](auto& r) { r.interval_us = 0; })),
       E::invalid_field("report interval")},
      {"report delay without samples",
       report_bytes(1, report_with([](auto& r) { r.delay_samples = 0; r.delay_min_us = 5; r.delay_max_us = 5; })),
       E::invalid_field("report delay")},
      {"frame timeout before round trip",
       report_bytes(1, report_with([](auto& r) { r.frame_timeout_ms = 10001; r.round_trip_us = 10000001; })),
       E::invalid_field("frame timeout")},
      {"report one byte short", resized(report_bytes(1, kGoodReport), 41), E::truncated()},
      // Parity
      {"parity", parity_bytes(3, 1, 2, 1154), std::nullopt},
      {"parity group of 1", parity_bytes(3, 0, 1, 1154), E::invalid_field("parity group")},
      {"parity group of 65", parity_bytes(100, 0, 65, 1154), E::invalid_field("parity group")},
      {"parity group past the frame", parity_bytes(3, 2, 2, 1154), E::invalid_field("parity group")},
      {"parity of 1170 bytes", parity_bytes(3, 0, 2, 1153), E::invalid_field("parity payload")},
      {"parity of 1172 bytes", parity_bytes(3, 0, 2, 1155), E::invalid_field("parity payload")},
      // Display report, pointer
      {"display report version 2", resized(datagram(9, [](auto& w) { w.u8(2); }), 18),
       E::invalid_field("display report version")},
      {"display report", resized(datagram(9, [](auto& w) { w.u8(1); }), 18), std::nullopt},
      {"pointer flags 2", resized(datagram(8, [](auto& w) { w.u32(1).u64(2).u8(2); }), 24),
       E::invalid_field("pointer flags")},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure inside the loop, since the assertions themselves are
    // shared by the whole table.
    SCOPED_TRACE(c.what);
    auto r = decode_datagram(c.bytes);
    if (c.error) {
      // ASSERT leaves the test on failure, so error() is not read from a result that holds a
      // value.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
      // The text is compared as well, so the message built from the error's details is covered
      // too.
      EXPECT_EQ(r.error().text(), c.error->text());
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      // The accepted inputs all come from datagram(), so they carry kSession and have their kind
      // in byte 0.
      EXPECT_EQ(r->session_id, kSession);
      EXPECT_EQ(r->kind(), c.bytes[0]);
    }
  }
  // The kind is shown as two hex digits, so 10 appears as 0x0a.
  EXPECT_EQ(decode_datagram(datagram(0)).error().text(), "unknown datagram kind 0x00");
  EXPECT_EQ(decode_datagram(datagram(10)).error().text(), "unknown datagram kind 0x0a");
}

// The expected bytes are spelled out by hand. A round trip alone would still pass if writer and
// reader shared the same wrong field order.
TEST(Datagram, GoldenBytes) {
  // One buffer serves the four encodings, so bytes left from an earlier one would also break the
  // comparisons.
  base::Bytes out;
  ASSERT_TRUE(encode_datagram({kSession, Nack{0x11, {{2, 3}, {4095, 1}}}}, out).ok());
  // kind 2 | session | frame 0x11 | 2 ranges | 2+3 | 4095+1
  EXPECT_EQ(out, hex("02 | cafe0001 | 00000011 | 02 | 0002 0003 | 0fff 0001"));

  ASSERT_TRUE(encode_datagram({kSession, ClockEcho{7, 0x0102030405060708, 1000, 1250}}, out).ok());
  // kind 5 | session | probe 7 | device time | received 1000 | sent 1250
  EXPECT_EQ(out, hex("05 | cafe0001 | 00000007 | 0102030405060708 | 00000000000003e8 | 00000000000004e2"));

  // Kept in a variable because the Fragment holds a span, and these bytes must live until it has
  // been encoded.
  const base::Bytes payload = hex("aabbcc");
  ASSERT_TRUE(encode_datagram({kSession, Fragment{9, true, 0x10, 1, 2, payload}}, out).ok());
  // kind 1 | session | frame 9 | keyframe | capture 0x10 | index 1 of 2 | payload
  EXPECT_EQ(out, hex("01 | cafe0001 | 00000009 | 01 | 0000000000000010 | 0001 0002 | aabbcc"));

  // kind 9 | session | version 1 | sequence 2 | delivered 1000 | dropped 3
  ASSERT_TRUE(encode_datagram({kSession, DisplayReport{2, 1000, 3}}, out).ok());
  EXPECT_EQ(out, hex("09 | cafe0001 | 01 | 00000002 | 000003e8 | 00000003"));
}

TEST(Datagram, EverySampleRoundTripsWithPayloadsInPlace) {
  const auto samples = sample_datagrams();
  // ASSERT, because the loops below use the position as the kind and as an index into nine sizes.
  ASSERT_EQ(samples.size(), 9u);
  base::Bytes out;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "kind " << int(samples[i].kind()));
    EXPECT_EQ(samples[i].kind(), i + 1);
    ASSERT_TRUE(encode_datagram(samples[i], out).ok());
    EXPECT_LE(out.size(), kMaxDatagram);
    // Spans in `back` point into `out`, so they must be compared before the next encode overwrites
    // the buffer.
    auto back = decode_datagram(out);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, samples[i]);
    if (auto* f = std::get_if<Fragment>(&back->body)) {
      // Equal addresses prove that the payload was not copied: it starts at byte 22 of the
      // received buffer.
      EXPECT_EQ(f->payload.data(), out.data() + kFragmentHeaderSize);
    }
    if (auto* p = std::get_if<Parity>(&back->body)) {
      EXPECT_EQ(p->payload.size(), kMaxFragmentPayload);
      // Parity has a 17-byte header, so its payload is checked from the other end: it must finish
      // where the datagram does, 17 + 1154 = 1171.
      EXPECT_EQ(p->payload.data() + p->payload.size(), out.data() + out.size());
    }
  }
  // Entry 0 is a placeholder that the loop skips, because a fragment's size depends on its
  // payload. Others follow from the layout: a nack with two ranges is 5 + 4 + 1 + 2 * 4 = 18, a
  // report 5 + 1 + 36 = 42.
  const std::size_t sizes[] = {0, 18 /* two ranges */, 5, 17, 33, 42, 1171, 24, 18};
  for (std::size_t i = 1; i < samples.size(); ++i) {
    ASSERT_TRUE(encode_datagram(samples[i], out).ok());
    EXPECT_EQ(out.size(), sizes[i]) << "kind " << i + 1;
  }
}

TEST(Datagram, EncodeRefusesBadFields) {
  // `full` is the largest payload accepted, and `over` is one byte more. Cases about other fields
  // use `full`, so the payload cannot be the reason for the refusal.
  const base::Bytes full(1154, 1);
  const base::Bytes over(1155, 1);
  struct Case {
    const char* what;
    DatagramBody body;
    E error;
  };
  // The empty range comes second, after a valid one, so looking at just the first range would not
  // pass. The parity group 3 + 2 = 5 runs past its frame of 4 fragments.
  const Case cases[] = {
      {"payload of 1155", Fragment{1, false, 0, 0, 1, over}, E::too_long(1155, 1154)},
      {"no payload", Fragment{1, false, 0, 0, 1, {}}, E::invalid_field("payload")},
      {"fragment count 0", Fragment{1, false, 0, 0, 0, full}, E::invalid_field("fragment count")},
      {"fragment count 4097", Fragment{1, false, 0, 0, 4097, full}, E::invalid_field("fragment count")},
      {"index equal to count", Fragment{1, false, 0, 2, 2, full}, E::invalid_field("fragment index")},
      {"no ranges", Nack{1, {}}, E::invalid_field("nack ranges")},
      {"33 ranges", Nack{1, std::vector<FragmentRange>(33, {0, 1})}, E::invalid_field("nack ranges")},
      {"empty range", Nack{1, {{0, 1}, {7, 0}}}, E::invalid_field("nack range")},
      {"range past 4096", Nack{1, {{4095, 2}}}, E::invalid_field("nack range")},
      {"report interval", report_with([](auto& r) { r.interval_us = 10000001; }),
       E::invalid_field("report interval")},
      {"parity group past the frame", Parity{1, 4, 3, 2, 0, full}, E::invalid_field("parity group")},
      {"parity group of 65", Parity{1, 4096, 0, 65, 0, full}, E::invalid_field("parity group")},
      {"short parity payload", Parity{1, 4, 0, 2, 0, std::span(full).first(1153)},
       E::invalid_field("parity payload")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::Bytes out;
    auto r = encode_datagram({kSession, c.body}, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Datagram, EncodeReusesTheCallersBuffer) {
  base::Bytes out;
  // Room for the largest datagram is taken up front, so no later write needs to grow the buffer
  // and move the storage.
  out.reserve(kMaxDatagram);
  const std::uint8_t* storage = out.data();
  const base::Bytes payload(kMaxFragmentPayload, 9);
  // Each round fills the buffer to the limit, 22 + 1154 = 1176 bytes, which is where a second
  // allocation would show.
  for (std::uint16_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(encode_datagram({kSession, Fragment{1, false, 0, i, 8, payload}}, out).ok());
    EXPECT_EQ(out.size(), kMaxDatagram);
    EXPECT_EQ(out.data(), storage);  // cleared and refilled, never reallocated
  }
  // A short datagram after full ones: nothing of the previous payload may remain behind its five
  // bytes.
  ASSERT_TRUE(encode_datagram({kSession, KeyframeRequest{}}, out).ok());
  EXPECT_EQ(out, hex("03 cafe0001"));
}

// Calls validate() directly, with no bytes involved. Cases that break two rules fix which one is
// reported.
TEST(ReceiverReport, ValidateOrder) {
  struct Case {
    const char* what;
    std::function<void(ReceiverReport&)> change;
    std::optional<E> error;
  };
  // With 301 lost of 300 and a maximum delay of 0 below the minimum of 8000, the loss is reported,
  // as it is checked first. Values on a limit, such as an interval of 10000000, must pass.
  const Case cases[] = {
      {"good", [](auto&) {}, std::nullopt},
      {"interval 10 s", [](auto& r) { r.interval_us = 10000000; }, std::nullopt},
      {"interval 0", [](auto& r) { r.interval_us = 0; }, E::invalid_field("report interval")},
      {"lost above expected", [](auto& r) { r.fragments_lost = 301; }, E::invalid_field("fragments lost")},
      {"lost before delay", [](auto& r) { r.fragments_lost = 301; r.delay_max_us = 0; },
       E::invalid_field("fragments lost")},
      {"no samples, min 5", [](auto& r) { r.delay_samples = 0; r.delay_min_us = 5; r.delay_max_us = 0; },
       E::invalid_field("report delay")},
      {"no samples, zero delays", [](auto& r) { r.delay_samples = 0; r.delay_min_us = r.delay_max_us = 0; },
       std::nullopt},
      {"max below min", [](auto& r) { r.delay_max_us = 7999; }, E::invalid_field("report delay")},
      {"frame timeout 0", [](auto& r) { r.frame_timeout_ms = 0; }, E::invalid_field("frame timeout")},
      {"frame timeout 10000", [](auto& r) { r.frame_timeout_ms = 10000; }, std::nullopt},
      {"frame timeout 10001 before round trip",
       [](auto& r) { r.frame_timeout_ms = 10001; r.round_trip_us = 10000001; },
       E::invalid_field("frame timeout")},
      {"round trip 10000001", [](auto& r) { r.round_trip_us = 10000001; },
       E::invalid_field("round-trip time")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so changes do not pile up from one to the next.
    ReceiverReport r = kGoodReport;
    c.change(r);
    auto v = r.validate();
    if (c.error) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error(), *c.error);
    } else {
      EXPECT_TRUE(v.ok()) << v.error();
    }
  }
}

}  // namespace
}  // namespace protocol::video
