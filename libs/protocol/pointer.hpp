#pragma once
// The host's pointer on the device: positions travel in video datagrams
// (kind 8), shapes in control messages (tag 18), cut into chunks.

#include <cstdint>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/error.hpp"

namespace protocol::pointer {

inline constexpr std::uint16_t kMaxShapeSide = 256;
inline constexpr std::size_t kMaxShapeChunk = 4032;
inline constexpr std::size_t kPositionSize = 19;
inline constexpr std::size_t kShapeChunkHeaderSize = 18;

// Body of datagram kind 8, 19 bytes:
//   sequence (4) | time_us (8) | flags (1): bit 0 visible | shape_id (2) |
//   x (2) | y (2)
struct PointerPosition {
  std::uint32_t sequence = 0;
  std::uint64_t time_us = 0;
  bool visible = false;       // when clear, shape_id, x and y are sent as 0
  std::uint16_t shape_id = 0;
  std::uint16_t x = 0;        // across the display, 0..65535
  std::uint16_t y = 0;        // down the display, 0..65535

  friend bool operator==(const PointerPosition&, const PointerPosition&) = default;
};

// Tag 18: 18 bytes of header, then 4 bytes a pixel, rows top to bottom.
//   shape_id (2) | width (2) | height (2) | hot_x (2) | hot_y (2) |
//   desktop_width (2) | desktop_height (2) | offset (4) | bytes (rest)
struct PointerShapeChunk {
  std::uint16_t shape_id = 0;
  std::uint16_t width = 0;           // 1..256
  std::uint16_t height = 0;          // 1..256
  std::uint16_t hot_x = 0;           // below width
  std::uint16_t hot_y = 0;           // below height
  std::uint16_t desktop_width = 0;   // 1..8192
  std::uint16_t desktop_height = 0;  // 1..8192
  std::uint32_t offset = 0;          // multiple of 4, chunk within the image
  base::Bytes bytes;                 // 1..4032, multiple of 4

  // The first broken rule: size, hot spot, desktop width, desktop height,
  // chunk length, offset.
  base::Result<void, ProtocolError> validate() const;

  friend bool operator==(const PointerShapeChunk&, const PointerShapeChunk&) = default;
};

void encode_position(const PointerPosition& position, base::Bytes& out);
base::Result<PointerPosition, ProtocolError> decode_position(base::ByteReader& in);

base::Result<void, ProtocolError> encode_shape_chunk(const PointerShapeChunk& chunk, base::Bytes& out);
base::Result<PointerShapeChunk, ProtocolError> decode_shape_chunk(base::ByteReader& in);

}  // namespace protocol::pointer
