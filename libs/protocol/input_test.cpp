/*
 * Pins the wire layout and the rules of the capability, touch and pen records by running the
 * encoders and decoders against hand-written hex. The golden tests fix exact bytes and read them
 * back to an equal value. The tables pair a changed record or a raw body with the expected error,
 * and rows that break two rules fix which one is reported. Encoder rows that must fail also
 * require an untouched output buffer, and rows that must pass are decoded again and compared.
 */
#include "protocol/input.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "protocol/testing/samples.hpp"

namespace protocol::input {
namespace {

using protocol::testing::hex;
using E = ProtocolError;

// Decodes a hex body and checks the outcome. With an error given, the call must fail with exactly
// that error; without one it must succeed, but the decoded value is not compared, so these rows
// pin acceptance rather than contents. An ASSERT that fails here returns from this helper, and the
// calling table goes on to its next row.
template <class T, class Decode>
void expect_decode(const char* body, std::optional<E> error, Decode decode) {
  // Kept in a named local so that the bytes live as long as the reader over them.
  const base::Bytes bytes = hex(body);
  base::ByteReader in(bytes);
  auto r = decode(in);
  if (error) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), *error);
  } else {
    ASSERT_TRUE(r.ok()) << r.error();
    // A record that passes must be consumed to its last byte; leftovers would mean the decoder and
    // the layout disagree about its length.
    EXPECT_TRUE(in.empty());
  }
}

// ---- capabilities ----

TEST(InputCapabilities, GoldenBytesRoundTrip) {
  // The pen flags are positional: pressure, tilt, hover, eraser, barrel button, rotation, which
  // land in bits 1 to 6. Bit 0 says that a pen exists, so the byte is 1 + 2 + 4 + 32 = 39, or
  // 0x27.
  const InputCapabilities caps{5, 4096, PenCapabilities{true, true, false, false, true, false}};
  base::Bytes out;
  ASSERT_TRUE(encode_capabilities(caps, out).ok());
  // 5 contacts | pen + pressure + tilt + barrel = 0b100111 | 4096 levels
  EXPECT_EQ(out, hex("05 | 27 | 1000"));
  base::ByteReader in(out);
  auto back = decode_capabilities(in);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, caps);
}

TEST(InputCapabilities, DecodeTable) {
  struct Case {
    const char* what;
    const char* body;
    std::optional<E> error;
  };
  // In the flags byte, 03 is a pen with pressure, 01 a pen without it, 02 the pressure bit with no
  // pen, and 80 the bit that must stay zero. The body 0b 81 breaks two rules, 11 contacts and bit
  // 7, and must report the flags, so the flags are tested before the contact count.
  const Case cases[] = {
      {"touch only", "0a 00 0000", std::nullopt},
      {"no pen with pressure levels", "02 00 0400", E::invalid_field("pressure levels")},
      {"pressure pen with levels", "02 03 0400", std::nullopt},
      {"pen without pressure but levels", "02 01 0400", E::invalid_field("pressure levels")},
      {"pen abilities without a pen", "02 02 0000", E::invalid_field("pen capabilities")},
      {"reserved bit", "02 80 0000", E::invalid_field("pen capabilities")},
      {"reserved bit before contact count", "0b 81 0000", E::invalid_field("pen capabilities")},
      {"11 contacts", "0b 00 0000", E::invalid_field("max touch contacts")},
      {"short", "02 01 00", E::truncated()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_decode<InputCapabilities>(c.body, c.error, decode_capabilities);
  }
}

TEST(InputCapabilities, EncodeRefusesWhatTheReaderRefuses) {
  // One buffer serves all three refused calls, so the single emptiness check at the end covers
  // each of them.
  base::Bytes out;
  EXPECT_EQ(encode_capabilities({11, 0, std::nullopt}, out).error(),
            E::invalid_field("max touch contacts"));
  EXPECT_EQ(encode_capabilities({1, 1024, std::nullopt}, out).error(),
            E::invalid_field("pressure levels"));
  // An engaged but all-false pen is different from no pen, yet it has no pressure, so 1024 levels
  // are refused here too.
  EXPECT_EQ(encode_capabilities({1, 1024, PenCapabilities{}}, out).error(),
            E::invalid_field("pressure levels"));
  EXPECT_TRUE(out.empty());
}

// ---- touch ----

TouchSample sample_at(std::uint64_t t, std::vector<std::uint8_t> ids) {
  TouchSample s{t, {}};
  // Phase, position and size are fixed, so rows built with this helper differ in their times and
  // ids alone. An empty id list gives a sample without contacts.
  for (auto id : ids) s.contacts.push_back({id, TouchPhase::Move, 1, 2, 3});
  return s;
}

TEST(TouchFrame, GoldenBytesRoundTrip) {
  // Down is 0 in the enum and 01 on the wire, because phases are sent plus one. The x, y and size
  // values differ from one another, so swapped fields would show up in the bytes.
  const TouchFrame frame{{{0x10, {{3, TouchPhase::Down, 0x1234, 0xffff, 0x0007}}}}};
  base::Bytes out;
  ASSERT_TRUE(encode_touch(frame, out).ok());
  // 1 sample | time 0x10 | 1 contact | id 3, down, x, y, size
  EXPECT_EQ(out, hex("01 | 0000000000000010 | 01 | 03 01 1234 ffff 0007"));
  base::ByteReader in(out);
  auto back = decode_touch(in);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, frame);
}

TEST(TouchFrame, ValidateTable) {
  struct Case {
    const char* what;
    std::function<void(TouchFrame&)> change;
    std::optional<E> error;
  };
  // The 32-sample row repeats time 5, so it depends on equal times being allowed. In the row on
  // time before contacts, the first sample has no contacts and the second goes back from 7 to 6;
  // the time error must win, which means the times of all samples are checked before the contacts
  // of the first. Contact ids must differ within a sample but may return in the next, as id 3
  // does.
  const Case cases[] = {
      {"32 samples", [](TouchFrame& f) { f.samples.assign(32, sample_at(5, {1})); }, std::nullopt},
      {"33 samples", [](TouchFrame& f) { f.samples.assign(33, sample_at(5, {1})); },
       E::invalid_field("input sample count")},
      {"no sample", [](TouchFrame& f) { f.samples.clear(); },
       E::invalid_field("input sample count")},
      {"10 contacts", [](TouchFrame& f) { f.samples = {sample_at(1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})}; },
       std::nullopt},
      {"11 contacts",
       [](TouchFrame& f) { f.samples = {sample_at(1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})}; },
       E::invalid_field("touch contact count")},
      {"no contact", [](TouchFrame& f) { f.samples = {sample_at(1, {})}; },
       E::invalid_field("touch contact count")},
      {"equal times", [](TouchFrame& f) { f.samples = {sample_at(7, {1}), sample_at(7, {1})}; },
       std::nullopt},
      {"time going back", [](TouchFrame& f) { f.samples = {sample_at(7, {1}), sample_at(6, {1})}; },
       E::invalid_field("input sample time")},
      {"time tested before contacts",
       [](TouchFrame& f) { f.samples = {sample_at(7, {}), sample_at(6, {1})}; },
       E::invalid_field("input sample time")},
      {"id 3 twice in a sample", [](TouchFrame& f) { f.samples = {sample_at(1, {3, 4, 3})}; },
       E::invalid_field("touch contact id")},
      {"id 3 in two samples", [](TouchFrame& f) { f.samples = {sample_at(1, {3}), sample_at(2, {3})}; },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with no samples, so each row's change has to supply whatever the frame should hold.
    TouchFrame f;
    c.change(f);
    base::Bytes out;
    auto enc = encode_touch(f, out);
    if (c.error) {
      ASSERT_FALSE(enc.ok());
      EXPECT_EQ(enc.error(), *c.error);
      EXPECT_TRUE(out.empty()) << "nothing written before the rules pass";
    } else {
      ASSERT_TRUE(enc.ok()) << enc.error();
      base::ByteReader in(out);
      auto back = decode_touch(in);
      ASSERT_TRUE(back.ok()) << back.error();
      // Whatever the encoder accepts, the decoder must accept as well and rebuild unchanged.
      EXPECT_EQ(*back, f);
    }
  }
}

TEST(TouchFrame, DecodeTable) {
  struct Case {
    const char* what;
    const char* body;
    std::optional<E> error;
  };
  // Several bodies stop right after the bad byte. 21 is 33 samples with nothing behind it, and 0b
  // is 11 contacts with none following; expecting the field error instead of truncation proves
  // that the value is tested before more is read. Wire phases run from 1 to 4, so 0 and 5 are the
  // nearest bad values on either side. The short contact lacks its two size bytes.
  const Case cases[] = {
      {"33 samples", "21", E::invalid_field("input sample count")},
      {"count tested before the samples", "00", E::invalid_field("input sample count")},
      {"phase 0", "01 0000000000000001 01 03 00 0000 0000 0000", E::invalid_field("touch phase")},
      {"phase 5", "01 0000000000000001 01 03 05 0000 0000 0000", E::invalid_field("touch phase")},
      {"phase tested as read", "01 0000000000000001 01 03 05", E::invalid_field("touch phase")},
      {"11 contacts", "01 0000000000000001 0b", E::invalid_field("touch contact count")},
      {"short contact", "01 0000000000000001 01 03 01 0000 0000", E::truncated()},
      {"ids checked after reading", "01 0000000000000001 02 03 01 0000 0000 0000 03 02 0000 0000 0000",
       E::invalid_field("touch contact id")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_decode<TouchFrame>(c.body, c.error, decode_touch);
  }
}

// ---- pen ----

PenSample pen_at(std::uint64_t t) { return PenSample{t, PenPhase::Move, 1, 2, 3, 0, 0, 0, false, false, false}; }

TEST(PenEvent, GoldenBytesRoundTrip) {
  // Tilt and rotation sit on their inclusive limits. As a 16-bit two's complement value, -9000 is
  // 65536 - 9000 = 56536, or dcd8. All three buttons are set, giving 1 + 2 + 4 = 7.
  const PenEvent event{{{0x20, PenPhase::Hover, 0x0102, 0x0304, 0x0506, -9000, 9000, 35999, true,
                         true, true}}};
  base::Bytes out;
  ASSERT_TRUE(encode_pen(event, out).ok());
  // 1 sample | time | hover | x | y | pressure | tilt -9000, 9000 | rotation 35999 | buttons 7
  EXPECT_EQ(out, hex("01 | 0000000000000020 | 01 | 0102 | 0304 | 0506 | dcd8 2328 | 8c9f | 07"));
  base::ByteReader in(out);
  auto back = decode_pen(in);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, event);
}

TEST(PenEvent, ValidateTable) {
  struct Case {
    const char* what;
    std::function<void(PenSample&)> change;
    std::optional<E> error;
  };
  // Limits are probed on the edge and one step past it: -9000 passes and -9001 fails. The row with
  // both a bad rotation and a bad tilt y must name the tilt, which fixes the order of the two
  // tests. Inverted may be set without the eraser, but not the eraser without inverted.
  const Case cases[] = {
      {"tilt -9000", [](PenSample& s) { s.tilt_x = -9000; }, std::nullopt},
      {"tilt -9001", [](PenSample& s) { s.tilt_x = -9001; }, E::invalid_field("pen tilt x")},
      {"tilt y 9001", [](PenSample& s) { s.tilt_y = 9001; }, E::invalid_field("pen tilt y")},
      {"rotation 36000", [](PenSample& s) { s.rotation = 36000; }, E::invalid_field("pen rotation")},
      {"tilt before rotation", [](PenSample& s) { s.rotation = 36000; s.tilt_y = -9001; },
       E::invalid_field("pen tilt y")},
      {"eraser alone", [](PenSample& s) { s.eraser = true; }, E::invalid_field("pen buttons")},
      {"eraser and inverted", [](PenSample& s) { s.eraser = s.inverted = true; }, std::nullopt},
      {"barrel and inverted", [](PenSample& s) { s.barrel = s.inverted = true; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PenEvent e{{pen_at(1), pen_at(2)}};
    // The change goes to the second sample, so a check that looked at the first one alone would
    // fail these rows.
    c.change(e.samples[1]);
    base::Bytes out;
    auto enc = encode_pen(e, out);
    if (c.error) {
      ASSERT_FALSE(enc.ok());
      EXPECT_EQ(enc.error(), *c.error);
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_TRUE(enc.ok()) << enc.error();
      base::ByteReader in(out);
      auto back = decode_pen(in);
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(*back, e);
    }
  }
  // The table alters a single sample, so the rules about the whole event, time order and count,
  // are checked here directly through validate().
  PenEvent backwards{{pen_at(5), pen_at(4)}};
  EXPECT_EQ(backwards.validate().error(), E::invalid_field("input sample time"));
  // All 33 copies share time 1, which is allowed, so the count is the one rule broken.
  PenEvent too_many{std::vector<PenSample>(33, pen_at(1))};
  EXPECT_EQ(too_many.validate().error(), E::invalid_field("input sample count"));
}

TEST(PenEvent, DecodeTable) {
  // time 1 | phase | x y pressure | tilt x, tilt y | rotation | buttons
  struct Case {
    const char* what;
    const char* body;
    std::optional<E> error;
  };
  // Buttons 2 is the eraser alone, 6 is eraser plus inverted (2 + 4), and 8 is a bit outside the
  // three defined ones. Tilt dcd7 is 56535, which read as signed is 56535 - 65536 = -9001, one
  // past the limit. The short sample lacks its final buttons byte.
  const Case cases[] = {
      {"phase 5 (leave)", "01 0000000000000001 05 0000 0000 0000 0000 0000 0000 00", std::nullopt},
      {"phase 6", "01 0000000000000001 06 0000 0000 0000 0000 0000 0000 00", E::invalid_field("pen phase")},
      {"buttons 8", "01 0000000000000001 02 0000 0000 0000 0000 0000 0000 08", E::invalid_field("pen buttons")},
      {"buttons 2", "01 0000000000000001 02 0000 0000 0000 0000 0000 0000 02", E::invalid_field("pen buttons")},
      {"buttons 6", "01 0000000000000001 02 0000 0000 0000 0000 0000 0000 06", std::nullopt},
      {"tilt read signed", "01 0000000000000001 02 0000 0000 0000 dcd7 0000 0000 00", E::invalid_field("pen tilt x")},
      {"short sample", "01 0000000000000001 02 0000 0000 0000 0000 0000 0000", E::truncated()},
      {"no samples", "00", E::invalid_field("input sample count")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_decode<PenEvent>(c.body, c.error, decode_pen);
  }
}

// Checks the first and last value of each enum.
TEST(InputNames, PhaseTexts) {
  EXPECT_EQ(to_string(TouchPhase::Cancel), "cancel");
  EXPECT_EQ(to_string(TouchPhase::Down), "down");
  EXPECT_EQ(to_string(PenPhase::Hover), "hover");
  EXPECT_EQ(to_string(PenPhase::Leave), "leave");
}

}  // namespace
}  // namespace protocol::input
