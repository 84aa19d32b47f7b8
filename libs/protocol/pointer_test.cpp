/*
 * Checks the pointer records byte for byte and rule by rule. Positions are compared with fixed
 * hex, then read from a body with a bad flag and from one cut short. Shape chunks start from one
 * valid full-size chunk that each table row changes, and go through the encoder; refused rows must
 * leave the buffer empty, accepted ones must decode to an equal chunk.
 */
#include "protocol/pointer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "protocol/testing/samples.hpp"

namespace protocol::pointer {
namespace {

using protocol::testing::hex;
using E = ProtocolError;

TEST(PointerPosition, GoldenBytesAndFlags) {
  const PointerPosition p{0x01020304, 0x1122334455667788, true, 0x0007, 0x8000, 0x0064};
  base::Bytes out;
  encode_position(p, out);
  // sequence | time_us | visible | shape 7 | x | y
  EXPECT_EQ(out, hex("01020304 | 1122334455667788 | 01 | 0007 | 8000 | 0064"));
  EXPECT_EQ(out.size(), kPositionSize);
  base::ByteReader in(out);
  auto back = decode_position(in);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);

  // A complete 19-byte body whose one fault is flags 2, so the error cannot come from its length.
  const base::Bytes bad = hex("00000001 0000000000000001 02 0000 0000 0000");
  base::ByteReader bad_in(bad);
  EXPECT_EQ(decode_position(bad_in).error(), E::invalid_field("pointer flags"));
  // This one has 17 bytes: the last field, y, is missing.
  const base::Bytes cut = hex("00000001 0000000000000001 00 0000 0000");
  base::ByteReader cut_in(cut);
  EXPECT_EQ(decode_position(cut_in).error(), E::truncated());
}

PointerShapeChunk full_shape_chunk() {
  // 4032 bytes is the largest chunk, and the 256 x 256 image takes 262144 bytes, so there is room
  // to move the offset without breaking another rule.
  return PointerShapeChunk{9, 256, 256, 0, 0, 1920, 1080, 0, base::Bytes(4032, 0xaa)};
}

TEST(PointerShapeChunk, ValidateTable) {
  struct Case {
    const char* what;
    std::function<void(PointerShapeChunk&)> change;
    std::optional<E> error;
  };
  // 4036 is a multiple of 4 but over the limit, while 6 is under the limit but not a multiple, so
  // each half of the length rule has its own row. The last valid offset is 262144 - 4032 = 258112;
  // four bytes further and the chunk runs one pixel past the image.
  const Case cases[] = {
      {"4032 bytes at offset 0 of 256 x 256", [](PointerShapeChunk&) {}, std::nullopt},
      {"4036 bytes", [](PointerShapeChunk& c) { c.bytes.resize(4036); },
       E::invalid_field("pointer shape chunk length")},
      {"6 bytes", [](PointerShapeChunk& c) { c.bytes.resize(6); },
       E::invalid_field("pointer shape chunk length")},
      {"no bytes", [](PointerShapeChunk& c) { c.bytes.clear(); },
       E::invalid_field("pointer shape chunk length")},
      {"offset 2", [](PointerShapeChunk& c) { c.offset = 2; },
       E::invalid_field("pointer shape chunk offset")},
      {"last chunk ends on the image's end",
       [](PointerShapeChunk& c) { c.offset = 256 * 256 * 4 - 4032; }, std::nullopt},
      {"chunk past the image's end",
       [](PointerShapeChunk& c) { c.offset = 256 * 256 * 4 - 4028; },
       E::invalid_field("pointer shape chunk offset")},
      {"offset near 2^32 does not wrap", [](PointerShapeChunk& c) { c.offset = 0xfffffff0; },
       E::invalid_field("pointer shape chunk offset")},
      {"hot spot equal to the width", [](PointerShapeChunk& c) { c.hot_x = 256; },
       E::invalid_field("pointer hot spot")},
      {"hot spot equal to the height", [](PointerShapeChunk& c) { c.hot_y = 256; },
       E::invalid_field("pointer hot spot")},
      {"width 257", [](PointerShapeChunk& c) { c.width = 257; },
       E::invalid_field("pointer shape size")},
      {"height 0", [](PointerShapeChunk& c) { c.height = 0; },
       E::invalid_field("pointer shape size")},
      {"desktop width 0", [](PointerShapeChunk& c) { c.desktop_width = 0; },
       E::invalid_field("pointer desktop width")},
      {"desktop height 8193", [](PointerShapeChunk& c) { c.desktop_height = 8193; },
       E::invalid_field("pointer desktop height")},
      {"size before hot spot", [](PointerShapeChunk& c) { c.width = 0; c.hot_y = 999; },
       E::invalid_field("pointer shape size")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PointerShapeChunk chunk = full_shape_chunk();
    c.change(chunk);
    base::Bytes out;
    auto enc = encode_shape_chunk(chunk, out);
    if (c.error) {
      ASSERT_FALSE(enc.ok());
      EXPECT_EQ(enc.error(), *c.error);
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_TRUE(enc.ok()) << enc.error();
      EXPECT_EQ(out.size(), kShapeChunkHeaderSize + chunk.bytes.size());
      base::ByteReader in(out);
      auto back = decode_shape_chunk(in);
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(*back, chunk);
      // The pixel bytes have no length of their own, so the decoder must take all that is left.
      EXPECT_TRUE(in.empty());
    }
  }
}

TEST(PointerShapeChunk, DecodeGoldenAndShortHeader) {
  // shape 1 | 2 x 1 | hot 1,0 | desktop 1920 x 1080 | offset 0 | 8 bytes
  const base::Bytes body = hex("0001 | 0002 0001 | 0001 0000 | 0780 0438 | 00000000 | 0102030405060708");
  base::ByteReader in(body);
  auto chunk = decode_shape_chunk(in);
  ASSERT_TRUE(chunk.ok()) << chunk.error();
  EXPECT_EQ(chunk->hot_x, 1);
  EXPECT_EQ(chunk->bytes, hex("0102030405060708"));

  // 17 bytes, one short of the header: the offset has three of its four bytes, so decoding must
  // stop there as truncated before any pixel rule is tested.
  const base::Bytes short_header = hex("0001 0002 0001 0001 0000 0780 0438 000000");
  base::ByteReader short_in(short_header);
  EXPECT_EQ(decode_shape_chunk(short_in).error(), E::truncated());
}

}  // namespace
}  // namespace protocol::pointer
