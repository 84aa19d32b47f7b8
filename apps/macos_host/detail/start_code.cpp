#include "macos_host/detail/start_code.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define SIDEWELL_X86_SCANS 1
#endif

namespace macos_host::detail {

namespace {

// The first 00 00 01 at `from` or later within [from, end) as a match
// start, the plain way.
std::size_t find_start_code_in(const std::uint8_t* data, std::size_t size, std::size_t from, std::size_t end) {
  for (std::size_t p = from; p < end && p + 2 < size; ++p) {
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) return p;
  }
  return kNoStartCode;
}

// Where the next 00 00 01 at or after `from` begins. Matches cannot overlap,
// so taking each next one is the same as a left-to-right scan that skips past
// every match.
//
// Coded slices hold no 00 00 pair but the 00 00 03 of emulation prevention,
// so the scan looks a block at a time for a zero pair (a zero in the OR of
// each byte with the next one) and reads bytes one by one only in a block
// that has one. 01 or 00 bytes alone are common and would stop it often.
#if defined(SIDEWELL_X86_SCANS)
__attribute__((target("avx2"))) std::size_t find_start_code_avx2(const std::uint8_t* data, std::size_t size,
                                                                  std::size_t i) {
  const __m256i zero = _mm256_setzero_si256();
  // Each block reads up to byte i + 128. (Lambdas would not take the
  // function's target, so the four pairs are spelled out.)
  while (i + 129 <= size) {
    const auto* p = reinterpret_cast<const __m256i*>(data + i);
    const auto* q = reinterpret_cast<const __m256i*>(data + i + 1);
    const __m256i a = _mm256_or_si256(_mm256_loadu_si256(p), _mm256_loadu_si256(q));
    const __m256i b = _mm256_or_si256(_mm256_loadu_si256(p + 1), _mm256_loadu_si256(q + 1));
    const __m256i c = _mm256_or_si256(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(q + 2));
    const __m256i d = _mm256_or_si256(_mm256_loadu_si256(p + 3), _mm256_loadu_si256(q + 3));
    const __m256i lowest = _mm256_min_epu8(_mm256_min_epu8(a, b), _mm256_min_epu8(c, d));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(lowest, zero)) != 0) {
      const std::size_t found = find_start_code_in(data, size, i, i + 128);
      if (found != kNoStartCode) return found;
    }
    i += 128;
  }
  return find_start_code_in(data, size, i, size);
}

std::size_t find_start_code_sse2(const std::uint8_t* data, std::size_t size, std::size_t i) {
  const __m128i zero = _mm_setzero_si128();
  while (i + 65 <= size) {
    const auto* p = data + i;
    auto pairs = [p](int k) {
      return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 1)));
    };
    const __m128i lowest = _mm_min_epu8(_mm_min_epu8(pairs(0), pairs(16)), _mm_min_epu8(pairs(32), pairs(48)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(lowest, zero)) != 0) {
      const std::size_t found = find_start_code_in(data, size, i, i + 64);
      if (found != kNoStartCode) return found;
    }
    i += 64;
  }
  return find_start_code_in(data, size, i, size);
}

bool has_avx2() {
  // Asked once, and only after the processor was looked at: a namespace-scope
  // initialiser could run before that.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

#endif

}  // namespace

#if defined(SIDEWELL_X86_SCANS)
std::size_t find_start_code(base::ByteSpan bytes, std::size_t from) {
  return has_avx2() ? find_start_code_avx2(bytes.data(), bytes.size(), from)
                    : find_start_code_sse2(bytes.data(), bytes.size(), from);
}
#else
std::size_t find_start_code(base::ByteSpan bytes, std::size_t from) {
  return find_start_code_in(bytes.data(), bytes.size(), from, bytes.size());
}
#endif

std::vector<Scan> available_scans() {
#if defined(SIDEWELL_X86_SCANS)
  if (has_avx2()) return {Scan::Bytes, Scan::Sse2, Scan::Avx2};
  return {Scan::Bytes, Scan::Sse2};
#else
  return {Scan::Bytes};
#endif
}

std::size_t find_start_code_with(Scan scan, base::ByteSpan bytes, std::size_t from) {
  switch (scan) {
#if defined(SIDEWELL_X86_SCANS)
    case Scan::Avx2:
      if (has_avx2()) return find_start_code_avx2(bytes.data(), bytes.size(), from);
      break;
    case Scan::Sse2:
      return find_start_code_sse2(bytes.data(), bytes.size(), from);
#endif
    default:
      break;
  }
  return find_start_code_in(bytes.data(), bytes.size(), from, bytes.size());
}

}  // namespace macos_host::detail
