/*
 * Folds a list of codecs into one byte, so H264 with Av1 gives 1 | 4 = 5.
 */
#include "protocol/protocol.hpp"

namespace protocol {

std::optional<CodecSet> CodecSet::of(std::span<const Codec> codecs) {
  if (codecs.empty()) return std::nullopt;
  std::uint8_t bits = 0;
  for (Codec c : codecs) bits = static_cast<std::uint8_t>(bits | (1u << static_cast<unsigned>(c)));
  return CodecSet(bits);
}

}  // namespace protocol
