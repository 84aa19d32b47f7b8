/*
 * Writes and reads the two pointer records, the fixed-size position and the shape chunk with its
 * pixel bytes. Shape chunks pass through validate() in both directions, before the encoder appends
 * and after the decoder has filled the struct, so both sides apply the same rules. Positions have
 * one rule, on the flags byte, which the decoder tests while reading.
 */
#include "protocol/pointer.hpp"

#include "protocol/detail/read.hpp"

namespace protocol::pointer {

using detail::invalid;

namespace {
constexpr std::uint16_t kMaxDesktopSide = 8192;
}  // namespace

void encode_position(const PointerPosition& p, base::Bytes& out) {
  out.reserve(out.size() + kPositionSize);
  base::ByteWriter(out)
      .u32(p.sequence)
      .u64(p.time_us)
      .u8(p.visible ? 1 : 0)
      .u16(p.shape_id)
      .u16(p.x)
      .u16(p.y);
}

base::Result<PointerPosition, ProtocolError> decode_position(base::ByteReader& in) {
  SW_PROTO_READ(sequence, in.u32());
  SW_PROTO_READ(time_us, in.u64());
  SW_PROTO_READ(flags, in.u8());
  // Bit 0 is the one defined flag, so 2 and above are refused instead of being masked.
  if (flags > 1) return invalid("pointer flags");
  SW_PROTO_READ(shape_id, in.u16());
  SW_PROTO_READ(x, in.u16());
  SW_PROTO_READ(y, in.u16());
  return PointerPosition{sequence, time_us, flags == 1, shape_id, x, y};
}

base::Result<void, ProtocolError> PointerShapeChunk::validate() const {
  if (width < 1 || width > kMaxShapeSide || height < 1 || height > kMaxShapeSide) {
    return invalid("pointer shape size");
  }
  // The hot spot is a pixel index, so for width 256 the largest hot_x is 255.
  if (hot_x >= width || hot_y >= height) return invalid("pointer hot spot");
  if (desktop_width < 1 || desktop_width > kMaxDesktopSide) return invalid("pointer desktop width");
  if (desktop_height < 1 || desktop_height > kMaxDesktopSide) {
    return invalid("pointer desktop height");
  }
  if (bytes.empty() || bytes.size() > kMaxShapeChunk || bytes.size() % 4 != 0) {
    return invalid("pointer shape chunk length");
  }
  // The sums are done in 64 bits. In 32 bits, offset 0xfffffff0 plus 4032 would wrap to 4016 and
  // appear to lie within the image.
  const std::uint64_t image_size = std::uint64_t{width} * height * 4;
  if (offset % 4 != 0 || std::uint64_t{offset} + bytes.size() > image_size) {
    return invalid("pointer shape chunk offset");
  }
  return base::ok;
}

base::Result<void, ProtocolError> encode_shape_chunk(const PointerShapeChunk& c, base::Bytes& out) {
  // Must come before anything is appended, so that a refused chunk leaves out unchanged.
  SW_TRY_VOID(c.validate());
  out.reserve(out.size() + kShapeChunkHeaderSize + c.bytes.size());
  base::ByteWriter(out)
      .u16(c.shape_id)
      .u16(c.width)
      .u16(c.height)
      .u16(c.hot_x)
      .u16(c.hot_y)
      .u16(c.desktop_width)
      .u16(c.desktop_height)
      .u32(c.offset)
      .bytes(c.bytes);
  return base::ok;
}

base::Result<PointerShapeChunk, ProtocolError> decode_shape_chunk(base::ByteReader& in) {
  PointerShapeChunk c;
  SW_PROTO_READ(shape_id, in.u16());
  SW_PROTO_READ(width, in.u16());
  SW_PROTO_READ(height, in.u16());
  SW_PROTO_READ(hot_x, in.u16());
  SW_PROTO_READ(hot_y, in.u16());
  SW_PROTO_READ(desktop_width, in.u16());
  SW_PROTO_READ(desktop_height, in.u16());
  SW_PROTO_READ(offset, in.u32());
  c.shape_id = shape_id;
  c.width = width;
  c.height = height;
  c.hot_x = hot_x;
  c.hot_y = hot_y;
  c.desktop_width = desktop_width;
  c.desktop_height = desktop_height;
  c.offset = offset;
  // The chunk carries no length field: everything after the header is pixel data, so the reader
  // must end where this message ends. An empty rest is caught by the length rule in validate().
  const base::ByteSpan rest = in.rest();
  c.bytes.assign(rest.begin(), rest.end());
  in.skip(rest.size());
  SW_TRY_VOID(c.validate());
  return c;
}

}  // namespace protocol::pointer
