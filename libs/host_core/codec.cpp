/*
 * Walks the preference list in order, so the order of `encoders` has no influence on the result
 * and an empty preference yields none.
 */
#include "host_core/codec.hpp"

#include <algorithm>

namespace host_core::codec {

std::optional<protocol::Codec> choose_codec(protocol::CodecSet decoders,
                                            std::span<const protocol::Codec> encoders,
                                            std::span<const protocol::Codec> preference) {
  for (protocol::Codec c : preference) {
    if (decoders.contains(c) && std::find(encoders.begin(), encoders.end(), c) != encoders.end()) {
      return c;
    }
  }
  return std::nullopt;
}

}  // namespace host_core::codec
