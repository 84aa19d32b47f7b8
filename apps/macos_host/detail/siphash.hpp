#pragma once
// SipHash over a 128-bit key given as two 64-bit halves, with the number of
// compression and finalisation rounds as parameters: 2-4 is the published
// standard, 1-3 the faster variant used to hash session-id inputs.

#include <cstdint>

#include "base/bytes.hpp"

namespace macos_host::detail {

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, base::ByteSpan data, int compression_rounds,
                      int finalization_rounds);

inline std::uint64_t siphash_1_3(std::uint64_t k0, std::uint64_t k1, base::ByteSpan data) {
  return siphash(k0, k1, data, 1, 3);
}
inline std::uint64_t siphash_2_4(std::uint64_t k0, std::uint64_t k1, base::ByteSpan data) {
  return siphash(k0, k1, data, 2, 4);
}

}  // namespace macos_host::detail
