// Encoder output into the bitstream conversion, under every codec and prefix
// size, checked against a literal, byte-at-a-time reading of the rules: the
// same access unit and keyframe flag, or a failure with the one text; and
// the Annex B split against a plain scan.
//
// Input: one control byte (bit 0 the keyframe hint, the rest the length of a
// parameter-set prefix taken from the end), then the sample.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fuzz_check.hpp"
#include "macos_host/bitstream.hpp"
#include "macos_host/detail/start_code.hpp"

namespace {

using macos_host::bitstream::AccessUnit;
using protocol::Codec;

// The fuzzer computes each answer twice, once with the production code and once with the slow
// reference functions here, and demands equal results. A Span marks a unit by offset and size, so
// units found in the same buffer can be compared without copying. The entry point cuts the input
// into hint, sample and parameter sets, then tries each codec with good and bad prefix sizes.
// Whatever converts successfully is split again, which feeds the splitter well-formed data besides
// the raw input.
struct Span {
  std::size_t offset;
  std::size_t size;
  bool operator==(const Span&) const = default;
};

// A unit runs from behind one 00 00 01 to the next, less its trailing zeros, and empty units are
// dropped. For 00 00 00 01 65 00 00 01 the starts are 4 and 8: the first unit is offset 4, size 1,
// and the second is empty.
std::vector<Span> reference_units(base::ByteSpan b) {
  std::vector<std::size_t> starts;
  if (b.size() < 3) return {};
  std::size_t pos = 0;
  while (pos + 3 <= b.size()) {
    if (b[pos] == 0 && b[pos + 1] == 0 && b[pos + 2] == 1) {
      starts.push_back(pos + 3);
      pos += 3;
    } else {
      pos += 1;
    }
  }
  std::vector<Span> units;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // The scan skips three bytes after a match, so the next start is at least three further on and
    // this end cannot fall before the unit's start.
    std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : b.size();
    while (end > starts[i] && b[end - 1] == 0) --end;
    if (end > starts[i]) units.push_back({starts[i], end - starts[i]});
  }
  return units;
}

// An empty result means the production code must fail on the same input, not that the sample holds
// no units.
std::optional<AccessUnit> reference_access_unit(Codec codec, base::ByteSpan sample, std::size_t prefix_size,
                                                bool hint, base::ByteSpan sets) {
  if (sample.empty() || (prefix_size != 1 && prefix_size != 2 && prefix_size != 4)) return std::nullopt;
  base::Bytes out;
  std::size_t pos = 0;
  while (pos < sample.size()) {
    if (sample.size() - pos < prefix_size) return std::nullopt;
    std::size_t n = 0;
    // Big-endian: a two-byte prefix of 01 02 gives 1 * 256 + 2 = 258.
    for (std::size_t i = 0; i < prefix_size; ++i) n = n * 256 + sample[pos + i];
    pos += prefix_size;
    // Comparing with the bytes that remain, instead of adding n to the position, cannot overflow.
    // A length of zero is refused as well.
    if (n < 1 || n > sample.size() - pos) return std::nullopt;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), sample.begin() + static_cast<std::ptrdiff_t>(pos),
               sample.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  const auto units = reference_units(out);
  bool keyframe = false;
  bool delta = false;
  if (codec != Codec::Av1) {
    for (const Span& u : units) {
      const std::uint8_t first = out[u.offset];
      // The type is in the low five bits for H.264, so 0x65 gives 5, a keyframe. For HEVC it is
      // the six bits above the lowest, so 0x26 gives 19, also a keyframe.
      const int type = codec == Codec::H264 ? (first & 0x1F) : ((first >> 1) & 0x3F);
      const bool key = codec == Codec::H264 ? type == 5 : (type >= 16 && type <= 23);
      const bool is_delta = codec == Codec::H264 ? (type >= 1 && type <= 4) : (type <= 15 || (type >= 24 && type <= 31));
      if (key) {
        // One key unit settles the matter, whatever delta units surround it.
        keyframe = true;
        break;
      }
      if (is_delta) delta = true;
    }
  }
  // The hint counts only when the units show neither a key nor a delta picture. For AV1 no units
  // are examined, so the hint alone decides.
  if (!keyframe) keyframe = !delta && hint;
  if (keyframe && !sets.empty()) {
    bool present = false;
    if (codec != Codec::Av1) {
      for (const Span& u : units) {
        const std::uint8_t first = out[u.offset];
        if (codec == Codec::H264 ? (first & 0x1F) == 7 : (((first >> 1) & 0x3F) == 32 || ((first >> 1) & 0x3F) == 33))
          present = true;
      }
    }
    // The sets go in front unless the sample already carries its own: type 7 for H.264, 32 or 33
    // for HEVC. For AV1 nothing is looked up, so a keyframe gets them whenever there are some.
    if (!present) out.insert(out.begin(), sets.begin(), sets.end());
  }
  return AccessUnit{std::move(out), keyframe};
}

void check_split(base::ByteSpan bytes) {
  // Every way of finding start codes finds the same ones.
  for (std::size_t from = 0; from <= bytes.size(); from += 1 + from / 8) {
    // The byte-wise scan is the yardstick for the other scans. Start positions are tried one by
    // one up to 8 and then in growing steps, which keeps long inputs affordable.
    const std::size_t want = macos_host::detail::find_start_code_with(macos_host::detail::Scan::Bytes, bytes, from);
    for (const auto scan : macos_host::detail::available_scans())
      FUZZ_CHECK(macos_host::detail::find_start_code_with(scan, bytes, from) == want);
  }
  const auto units = macos_host::bitstream::annex_b_nal_units(bytes);
  const auto want = reference_units(bytes);
  FUZZ_CHECK(units.size() == want.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Checked before the subtraction, as a pointer in front of the buffer would turn into a huge
    // offset.
    FUZZ_CHECK(units[i].data() >= bytes.data());
    const Span got{static_cast<std::size_t>(units[i].data() - bytes.data()), units[i].size()};
    FUZZ_CHECK(got == want[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool hint = (data[0] & 1) != 0;
  const base::ByteSpan rest(data + 1, size - 1);
  // At most 127 bytes, and never more than there are. A first byte of 0x07 sets the hint and takes
  // the last 3 bytes as parameter sets.
  const std::size_t sets_size = std::min<std::size_t>(data[0] >> 1, rest.size());
  const base::ByteSpan sample = rest.first(rest.size() - sets_size);
  const base::ByteSpan sets = rest.last(sets_size);

  check_split(rest);
  for (const Codec codec : protocol::kAllCodecs) {
    // 1, 2 and 4 are the sizes accepted; 0, 3 and 8 must be refused even when the sample is sound.
    for (const std::size_t prefix_size : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{0},
                                          std::size_t{3}, std::size_t{8}}) {
      const auto got = macos_host::bitstream::access_unit_from_avcc(codec, sample, prefix_size, hint, sets);
      const auto want = reference_access_unit(codec, sample, prefix_size, hint, sets);
      if (!want) {
        FUZZ_CHECK(!got.ok());
        FUZZ_CHECK(got.error() ==
                   fmt::format("encoder output of {} bytes is not made of {}-byte length-prefixed NAL units",
                               sample.size(), prefix_size));
        // A failed result has no access unit, so the comparisons below must be skipped.
        continue;
      }
      FUZZ_CHECK(got.ok());
      FUZZ_CHECK(got->keyframe == want->keyframe);
      FUZZ_CHECK(got->bytes == want->bytes);
      check_split(got->bytes);
    }
  }
  return 0;
}
