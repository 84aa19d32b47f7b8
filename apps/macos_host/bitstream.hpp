#pragma once
// From the hardware encoder's samples to the Annex B access units the device
// decodes. The encoder gives each frame as NAL units behind big-endian length
// prefixes of 1, 2 or 4 bytes and keeps the parameter sets (H.264 SPS and
// PPS; HEVC VPS, SPS and PPS) out of band; the device wants every unit behind
// the start code 00 00 00 01 and a keyframe led by its parameter sets, unless
// it already holds them.
//
// Pure functions over byte buffers: no state, no platform, no log line; safe
// on any thread (the encoder calls them on its output callback). A failure is
// one line of English and nothing partial comes back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/protocol.hpp"

namespace macos_host::bitstream {

inline constexpr std::array<std::uint8_t, 4> kStartCode = {0x00, 0x00, 0x00, 0x01};

// Views into the buffer they were split from; they live no longer than it.
using NalUnits = std::vector<base::ByteSpan>;

// The NAL units of Annex B bytes, in order: each without its start code
// (00 00 01; a four-byte one leaves its extra zero to the unit before, where
// it is trimmed) and without trailing zero bytes. Units left empty and bytes
// ahead of the first start code are not returned.
NalUnits annex_b_nal_units(base::ByteSpan bytes);

// Every non-empty parameter set in the order given, each behind a start code.
base::Bytes parameter_sets_annex_b(std::span<const base::ByteSpan> sets);

// Whether the sets hold every one the codec needs (by NAL unit type; empty,
// repeated and extra sets are of no account): "the encoder's format
// description has no PPS", "... no VPS or SPS or PPS"; AV1 has none at all.
base::Result<void, std::string> check_parameter_sets(protocol::Codec codec, std::span<const base::ByteSpan> sets);

struct AccessUnit {
  base::Bytes bytes;  // Annex B
  bool keyframe = false;
};

// One encoder sample as an Annex B access unit. An IDR (H.264) or IRAP (HEVC)
// unit anywhere makes it a keyframe; otherwise a picture slice makes it a
// delta frame, and without either (parameter sets, SEI, delimiters only, and
// every AV1 sample) `keyframe_hint` decides. A keyframe gets
// `parameter_set_prefix` (from parameter_sets_annex_b, maybe empty) in front
// unless it holds an SPS (H.264) or a VPS or SPS (HEVC) already. Every
// malformed sample fails with "encoder output of {} bytes is not made of
// {}-byte length-prefixed NAL units".
base::Result<AccessUnit, std::string> access_unit_from_avcc(protocol::Codec codec, base::ByteSpan sample,
                                                            std::size_t prefix_size, bool keyframe_hint,
                                                            base::ByteSpan parameter_set_prefix);

}  // namespace macos_host::bitstream
