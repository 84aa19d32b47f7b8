// The input and pointer field readers on hostile bytes. The first byte picks
// the reader; whatever it reads must write back to the bytes it consumed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "protocol/input.hpp"
#include "protocol/pointer.hpp"

namespace {

template <class T, class F>
auto must(F encode) {
  return [encode](const T& value, base::Bytes& out) { FUZZ_CHECK(encode(value, out).ok()); };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace protocol;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      check_round_trip(bytes, input::decode_capabilities,
                 must<input::InputCapabilities>(input::encode_capabilities));
      break;
    case 1:
      check_round_trip(bytes, input::decode_touch, must<input::TouchFrame>(input::encode_touch));
      break;
    case 2:
      check_round_trip(bytes, input::decode_pen, must<input::PenEvent>(input::encode_pen));
      break;
    case 3:
      check_round_trip(bytes, pointer::decode_shape_chunk,
                 must<pointer::PointerShapeChunk>(pointer::encode_shape_chunk));
      break;
    case 4:
      check_round_trip(bytes, pointer::decode_position, pointer::encode_position);
      break;
  }
  return 0;
}
