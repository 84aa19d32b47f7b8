/*
 * Computes a keyed 64-bit hash: the key sets up four words of state, the input is absorbed in
 * blocks of eight bytes, and extra rounds mix the result before the four words are folded into
 * one. Both sides of a comparison must use the same key and round counts.
 */
#include "macos_host/detail/siphash.hpp"

#include <bit>

namespace macos_host::detail {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // The block goes in before the rounds and again after them, into different words.
  void absorb(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  // Widened before the shift, since an int cannot be shifted by 32 or more.
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, base::ByteSpan data, int compression_rounds,
                      int finalization_rounds) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  // For 17 bytes this is 16, leaving one for the last block. That block is absorbed even when no
  // bytes remain.
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(data.data() + i, 8), compression_rounds);
  // The last block: the remaining bytes, and the length's low byte on top.
  const std::uint64_t last =
      load_le(data.data() + whole, data.size() - whole) | (static_cast<std::uint64_t>(data.size() & 0xFF) << 56);
  s.absorb(last, compression_rounds);
  s.v2 ^= 0xFF;
  for (int i = 0; i < finalization_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace macos_host::detail
