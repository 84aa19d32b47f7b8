/*
 * Checks the conversion to Annex B, the unit splitter and the parameter set helpers against tables
 * of small byte strings. In the first two tests a row's spaced hex goes through hex() into bytes,
 * through the function under test and back through spaced_hex(), so that a mismatch prints as
 * readable text. One loop runs all rows of a test, which is why the assertions print the row's
 * name. The fixtures hold no decodable pictures: the conversion tells a unit's kind from its first
 * byte, so two bytes can stand for a slice or a parameter set.
 */
#include "macos_host/bitstream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/gcc_false_positive.hpp"
#include "base/hex.hpp"

namespace macos_host::bitstream {
namespace {

using protocol::Codec;

// Hex with spaces between bytes, for readable fixtures.
base::Bytes hex(std::string_view spaced) {
  // from_hex gets the digits without separators. Only spaces are dropped here; a wrong character
  // stays in and is left for from_hex to refuse.
  std::string digits;
  for (char c : spaced)
    if (c != ' ') digits += c;
  auto bytes = base::from_hex(digits);
  // ADD_FAILURE records the failure and goes on. The ASSERT macros return without a value, so they
  // do not compile in a function that returns bytes.
  if (!bytes) ADD_FAILURE() << "bad fixture " << spaced;
  return bytes.value_or(base::Bytes{});
}

// The reverse of hex(): two digits a byte with one space between bytes, so {0x41, 0x9a} gives "41
// 9a" and no bytes give "". Results are compared as text, so an expected string must match in
// spacing and letter case too.
std::string spaced_hex(base::ByteSpan bytes) {
  std::string out;
  const std::string digits = base::to_hex(bytes);
  // A short text put in front of a std::string is read as an overlapping copy.
  SW_GCC_FALSE_POSITIVE("-Wrestrict")
  for (std::size_t i = 0; i < digits.size(); i += 2) out += (i ? " " : "") + digits.substr(i, 2);
  SW_GCC_FALSE_POSITIVE_END
  return out;
}

// Serves both as the prefix handed in and as the text expected in front of a keyframe. 0x67 & 0x1F
// is 7 (SPS) and 0x68 & 0x1F is 8 (PPS). HEVC and AV1 rows use the same bytes, because the
// conversion puts the prefix in front without reading it.
const std::string kPrefix = "00 00 00 01 67 42 00 00 00 01 68 ce";  // SPS, PPS

// The rows cover the ways the prefix gets in front or stays out. With a true hint, room for it is
// filled first and cut off again if the frame is a delta or holds its own sets. With a false hint,
// a keyframe found in the sample is copied behind the prefix into a second buffer.
TEST(Bitstream, AccessUnitFromLengthPrefixedSamples) {
  struct Unit {
    std::string bytes;
    bool keyframe;
  };
  struct Case {
    const char* name;
    Codec codec;
    // Spaced hex of length-prefixed units, not Annex B.
    std::string sample;
    std::size_t prefix_size;
    // Decides only where no slice does: a sample with neither a keyframe nor a delta unit, or any
    // AV1 sample.
    bool hint;
    // Already in Annex B form, like kPrefix; an empty text means there is nothing to put in front.
    std::string parameter_sets;
    std::variant<Unit, std::string> want;  // the access unit, or the error text
  };
  // Shared by the rows with prefix sizes 4, 2 and 1, whose samples of 11, 7 and 5 bytes all become
  // these 11 bytes. 0x41 & 0x1F is 1, a delta slice, and 0x06 is an SEI.
  const std::string kDelta = "00 00 00 01 41 9a 00 00 00 01 06";
  // H.264 types are the low five bits: 0x65 gives 5 (IDR), 0x02 and 0x04 give data partitions.
  // HEVC types are (byte >> 1) & 0x3F: 0x26 gives 19 and 0x2a gives 21, both keyframes, 0x02 gives
  // 1 and 0x30 gives 24, both deltas, 0x40, 0x42 and 0x44 give 32, 33 and 34 (VPS, SPS, PPS), and
  // 0x4e gives 39 (SEI). A row that expects an error gives plain text in place of a Unit.
  const Case kCases[] = {
      {"4-byte prefixes keep the length", Codec::H264, "00 00 00 02 41 9a 00 00 00 01 06", 4, false, "",
       Unit{kDelta, false}},
      {"2-byte prefixes grow by 2 a unit", Codec::H264, "00 02 41 9a 00 01 06", 2, false, "", Unit{kDelta, false}},
      {"1-byte prefixes grow by 3 a unit", Codec::H264, "02 41 9a 01 06", 1, false, "", Unit{kDelta, false}},
      {"prefix size 3", Codec::H264, "00 00 02 41 9a", 3, false, "",
       "encoder output of 5 bytes is not made of 3-byte length-prefixed NAL units"},
      {"prefix size 0", Codec::H264, "00 00 02 41 9a", 0, false, "",
       "encoder output of 5 bytes is not made of 0-byte length-prefixed NAL units"},
      {"prefix size 8", Codec::H264, "00 00 00 00 00 00 00 01 41", 8, false, "",
       "encoder output of 9 bytes is not made of 8-byte length-prefixed NAL units"},
      {"empty sample", Codec::H264, "", 4, true, kPrefix,
       "encoder output of 0 bytes is not made of 4-byte length-prefixed NAL units"},
      {"a prefix of 0", Codec::H264, "00 00 00 01 65 00 00 00 00", 4, true, "",
       "encoder output of 9 bytes is not made of 4-byte length-prefixed NAL units"},
      {"a prefix past the end", Codec::H264, "00 00 00 01 65 00 00 00 05 41 9a", 4, false, "",
       "encoder output of 11 bytes is not made of 4-byte length-prefixed NAL units"},
      {"one stray byte", Codec::H264, "00 00 00 01 65 00", 4, false, "",
       "encoder output of 6 bytes is not made of 4-byte length-prefixed NAL units"},
      {"three stray bytes", Codec::Hevc, "00 00 00 01 26 00 00 01", 4, false, "",
       "encoder output of 8 bytes is not made of 4-byte length-prefixed NAL units"},
      {"stray byte after 2-byte units", Codec::H264, "00 01 65 07", 2, false, "",
       "encoder output of 4 bytes is not made of 2-byte length-prefixed NAL units"},
      // H.264
      {"AUD SPS PPS IDR holds its SPS", Codec::H264,
       "00 00 00 02 09 f0 00 00 00 02 67 42 00 00 00 02 68 ce 00 00 00 02 65 88", 4, true, kPrefix,
       Unit{"00 00 00 01 09 f0 00 00 00 01 67 42 00 00 00 01 68 ce 00 00 00 01 65 88", true}},
      {"SEI IDR gets the prefix", Codec::H264, "00 00 00 02 06 05 00 00 00 02 65 88", 4, true, kPrefix,
       Unit{kPrefix + " 00 00 00 01 06 05 00 00 00 01 65 88", true}},
      {"an IDR the hint missed gets the prefix", Codec::H264, "00 00 00 02 06 05 00 00 00 02 65 88", 4, false,
       kPrefix, Unit{kPrefix + " 00 00 00 01 06 05 00 00 00 01 65 88", true}},
      {"an IDR after a delta slice wins", Codec::H264, "00 00 00 02 41 9a 00 00 00 02 65 88", 4, false, kPrefix,
       Unit{kPrefix + " 00 00 00 01 41 9a 00 00 00 01 65 88", true}},
      {"an SPS after the IDR still counts", Codec::H264, "00 00 00 02 65 88 00 00 00 02 67 42", 4, true, kPrefix,
       Unit{"00 00 00 01 65 88 00 00 00 01 67 42", true}},
      {"a delta slice overrules the hint", Codec::H264, "00 00 00 02 41 9a", 4, true, kPrefix,
       Unit{"00 00 00 01 41 9a", false}},
      {"data partitions are delta slices", Codec::H264, "00 00 00 02 02 9a 00 00 00 02 04 9a", 4, true, "",
       Unit{"00 00 00 01 02 9a 00 00 00 01 04 9a", false}},
      {"SEI alone takes a false hint", Codec::H264, "00 00 00 02 06 05", 4, false, kPrefix,
       Unit{"00 00 00 01 06 05", false}},
      {"SEI alone takes a true hint and the prefix", Codec::H264, "00 00 00 02 06 05", 4, true, kPrefix,
       Unit{kPrefix + " 00 00 00 01 06 05", true}},
      {"a keyframe with no prefix to add", Codec::H264, "00 00 00 02 65 88", 4, true, "",
       Unit{"00 00 00 01 65 88", true}},
      // A start code inside a unit splits it when the output is read back.
      {"a start code inside a unit", Codec::H264, "00 00 00 05 41 00 00 01 65", 4, false, kPrefix,
       Unit{kPrefix + " 00 00 00 01 41 00 00 01 65", true}},
      // HEVC
      {"IDR_W_RADL", Codec::Hevc, "00 00 00 02 26 01", 4, false, kPrefix, Unit{kPrefix + " 00 00 00 01 26 01", true}},
      {"CRA", Codec::Hevc, "00 00 00 02 2a 01", 4, false, "", Unit{"00 00 00 01 2a 01", true}},
      {"trailing picture", Codec::Hevc, "00 00 00 02 02 01", 4, true, kPrefix, Unit{"00 00 00 01 02 01", false}},
      {"reserved type 24 is a delta", Codec::Hevc, "00 00 00 02 30 01", 4, true, kPrefix,
       Unit{"00 00 00 01 30 01", false}},
      {"a keyframe holding its VPS", Codec::Hevc, "00 00 00 02 40 01 00 00 00 02 26 01", 4, true, kPrefix,
       Unit{"00 00 00 01 40 01 00 00 00 01 26 01", true}},
      {"a keyframe holding its SPS", Codec::Hevc, "00 00 00 02 42 01 00 00 00 02 26 01", 4, true, kPrefix,
       Unit{"00 00 00 01 42 01 00 00 00 01 26 01", true}},
      {"a PPS alone does not count", Codec::Hevc, "00 00 00 02 44 01 00 00 00 02 26 01", 4, true, kPrefix,
       Unit{kPrefix + " 00 00 00 01 44 01 00 00 00 01 26 01", true}},
      {"HEVC SEI takes the hint", Codec::Hevc, "00 00 00 02 4e 01", 4, false, kPrefix,
       Unit{"00 00 00 01 4e 01", false}},
      // AV1 reads no unit: the hint decides and nothing counts as its sets.
      {"AV1 takes a true hint", Codec::Av1, "00 00 00 02 41 9a", 4, true, kPrefix,
       Unit{kPrefix + " 00 00 00 01 41 9a", true}},
      {"AV1 takes a false hint", Codec::Av1, "00 00 00 02 65 88", 4, false, kPrefix,
       Unit{"00 00 00 01 65 88", false}},
  };
  for (const auto& c : kCases) {
    // The conversion takes views, so both buffers are named and outlive the call.
    const base::Bytes sample = hex(c.sample);
    const base::Bytes sets = hex(c.parameter_sets);
    const auto got = access_unit_from_avcc(c.codec, sample, c.prefix_size, c.hint, sets);
    // The alternative held by the variant tells whether the row expects an error or a unit.
    if (const auto* text = std::get_if<std::string>(&c.want)) {
      // An ASSERT, since error() on the next line is only meaningful after a failure; it ends the
      // whole test, not just this row.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), *text) << c.name;
      continue;
    }
    const Unit& want = std::get<Unit>(c.want);
    // The text after the assertion is evaluated only when it fails, so error() is read only where
    // there is one.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(spaced_hex(got->bytes), want.bytes) << c.name;
    EXPECT_EQ(got->keyframe, want.keyframe) << c.name;
  }
}

TEST(Bitstream, AnnexBUnitsAreViewsWithoutStartCodesOrTrailingZeros) {
  struct Case {
    const char* name;
    std::string bytes;
    // In stream order; an empty list means that no unit comes back.
    std::vector<std::string> units;
  };
  // In the row with a unit of zeros, the first unit starts at offset 3 and the next start code is
  // found at offset 6. The three zeros between are trimmed to nothing, so the walk goes on and
  // returns 41 as the first unit.
  const Case kCases[] = {
      {"nothing", "", {}},
      {"shorter than a start code", "00 00", {}},
      {"no start code", "67 aa 00 00 02 bb", {}},
      {"a start code and nothing after", "00 00 01", {}},
      {"four- and three-byte start codes", "00 00 00 01 67 aa 00 00 01 68 bb", {"67 aa", "68 bb"}},
      {"an empty first unit is dropped", "00 00 01 00 00 01 65", {"65"}},
      {"trailing zeros are trimmed", "00 00 01 65 00 00", {"65"}},
      {"a unit of zeros is dropped", "00 00 01 00 00 00 00 00 01 41", {"41"}},
      {"bytes ahead of the first start code", "ff ee 00 00 01 65", {"65"}},
      {"a 01 right after a start code", "00 00 01 01 00 01 00 00 01 02", {"01 00 01", "02"}},
      {"zeros inside a unit stay", "00 00 01 41 00 00 02 00 9a", {"41 00 00 02 00 9a"}},
  };
  for (const auto& c : kCases) {
    // Must outlive units, which point into it.
    const base::Bytes bytes = hex(c.bytes);
    const NalUnits units = annex_b_nal_units(bytes);
    std::vector<std::string> got;
    for (const auto& unit : units) {
      got.push_back(spaced_hex(unit));
      // A view into the caller's buffer, not a copy.
      EXPECT_TRUE(unit.data() >= bytes.data() && unit.data() + unit.size() <= bytes.data() + bytes.size())
          << c.name;
    }
    // Comparing whole lists checks the number, the order and the content of the units at once.
    EXPECT_EQ(got, c.units) << c.name;
  }
}

TEST(Bitstream, ParameterSets) {
  // The first bytes give the H.264 types 7 and 8; the empty buffer stands for a set without
  // content.
  const base::Bytes sps = hex("67 42"), pps = hex("68 ce"), empty;
  // The same roles in HEVC: types 32, 33 and 34.
  const base::Bytes vps = hex("40 01"), hevc_sps = hex("42 01"), hevc_pps = hex("44 01");
  using Sets = std::vector<base::ByteSpan>;

  // The empty set in the middle must not leave a bare start code behind, so the result is exactly
  // the 12 bytes of kPrefix.
  EXPECT_EQ(spaced_hex(parameter_sets_annex_b(Sets{sps, empty, pps})), kPrefix);
  EXPECT_TRUE(parameter_sets_annex_b(Sets{}).empty());
  EXPECT_TRUE(parameter_sets_annex_b(Sets{empty, empty}).empty());

  struct Case {
    const char* name;
    Codec codec;
    Sets sets;
    std::string error;  // empty: complete
  };
  // Missing sets are named in the codec's own order and joined with "or", whatever the order of
  // the list. Read by HEVC's rule, 0x67 and 0x68 are types 51 and 52, so all three HEVC sets count
  // as missing.
  const Case kCases[] = {
      {"H.264 complete", Codec::H264, {sps, pps}, ""},
      {"H.264 complete, extra and repeated sets", Codec::H264, {pps, sps, hex("06 05"), sps}, ""},
      {"H.264 without PPS", Codec::H264, {sps}, "the encoder's format description has no PPS"},
      {"H.264 with an empty set", Codec::H264, {empty, sps}, "the encoder's format description has no PPS"},
      {"H.264 with nothing", Codec::H264, {}, "the encoder's format description has no SPS or PPS"},
      {"HEVC complete", Codec::Hevc, {vps, hevc_sps, hevc_pps}, ""},
      {"HEVC with nothing", Codec::Hevc, {}, "the encoder's format description has no VPS or SPS or PPS"},
      {"HEVC without VPS", Codec::Hevc, {hevc_sps, hevc_pps}, "the encoder's format description has no VPS"},
      // H.264's sets read by HEVC's rule are other types.
      {"H.264 sets for HEVC", Codec::Hevc, {sps, pps}, "the encoder's format description has no VPS or SPS or PPS"},
      {"AV1", Codec::Av1, {}, "AV1 has no parameter sets"},
      {"AV1 whatever the list", Codec::Av1, {sps, pps}, "AV1 has no parameter sets"},
  };
  for (const auto& c : kCases) {
    const auto got = check_parameter_sets(c.codec, c.sets);
    // A row without error text expects success, so error() is left alone unless the check fails.
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace macos_host::bitstream
