#pragma once
// A fuzz target's own invariant: a broken one is a finding.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/bytes.hpp"

#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                            \
    }                                                                          \
  } while (false)

// Whatever a sub-decoder accepts must encode back to the bytes it consumed,
// and those bytes must decode to the same value again.
template <class Decode, class Encode>
void check_round_trip(std::span<const std::uint8_t> bytes, Decode decode, Encode encode) {
  base::ByteReader in(bytes);
  auto decoded = decode(in);
  if (!decoded.ok()) {
    FUZZ_CHECK(!decoded.error().text().empty());
    return;
  }
  const auto consumed = bytes.first(in.position());
  base::Bytes again;
  encode(*decoded, again);
  FUZZ_CHECK(again.size() == consumed.size() && std::equal(again.begin(), again.end(), consumed.begin()));
  base::ByteReader twice(again);
  auto back = decode(twice);
  FUZZ_CHECK(back.ok() && *back == *decoded && twice.empty());
}
