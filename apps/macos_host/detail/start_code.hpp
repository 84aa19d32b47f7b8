#pragma once
// Finding the next Annex B start code (00 00 01) fast: the split of every
// encoded frame reads the whole frame for them.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/bytes.hpp"

namespace macos_host::detail {

inline constexpr std::size_t kNoStartCode = std::numeric_limits<std::size_t>::max();

// Where the next 00 00 01 at or after `from` begins; kNoStartCode when there
// is none. Uses the widest way this processor has.
std::size_t find_start_code(base::ByteSpan bytes, std::size_t from);

// Each way on its own, so tests hold them to the same answers.
enum class Scan : std::uint8_t { Bytes, Sse2, Avx2 };
// The ways this processor can run, Bytes first.
std::vector<Scan> available_scans();
std::size_t find_start_code_with(Scan scan, base::ByteSpan bytes, std::size_t from);

}  // namespace macos_host::detail
