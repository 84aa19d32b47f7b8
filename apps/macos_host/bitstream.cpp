#include "macos_host/bitstream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "macos_host/detail/start_code.hpp"

namespace macos_host::bitstream {

namespace {

using protocol::Codec;

constexpr std::size_t kNotFound = detail::kNoStartCode;
using detail::find_start_code;

// Walks the NAL units of Annex B bytes one at a time, so a walk that finds
// what it looks for stops without scanning the rest.
class NalWalker {
 public:
  explicit NalWalker(base::ByteSpan bytes) : bytes_(bytes) {
    if (bytes.size() < 3) return;
    const std::size_t first = find_start_code(bytes, 0);
    if (first != kNotFound) next_ = first + 3;
  }

  std::optional<base::ByteSpan> next() {
    while (next_ != kNotFound) {
      const std::size_t start = next_;
      const std::size_t following = find_start_code(bytes_, start);
      std::size_t end = following == kNotFound ? bytes_.size() : following;
      next_ = following == kNotFound ? kNotFound : following + 3;
      while (end > start && bytes_[end - 1] == 0) --end;
      if (end > start) return bytes_.subspan(start, end - start);
    }
    return std::nullopt;
  }

 private:
  base::ByteSpan bytes_;
  std::size_t next_ = kNotFound;  // first byte of the coming unit
};

enum class Role : std::uint8_t { None, Keyframe, Delta };

struct UnitType {
  std::uint8_t type;
  Role role;
  bool parameter_set;  // counts as the parameter sets being present
};

UnitType h264_unit(std::uint8_t first) {
  const std::uint8_t type = first & 0x1F;
  const Role role = type == 5 ? Role::Keyframe : (type >= 1 && type <= 4 ? Role::Delta : Role::None);
  return {type, role, type == 7};
}

UnitType hevc_unit(std::uint8_t first) {
  const std::uint8_t type = (first >> 1) & 0x3F;
  const Role role = type >= 16 && type <= 23 ? Role::Keyframe : (type <= 31 ? Role::Delta : Role::None);
  return {type, role, type == 32 || type == 33};
}

std::uint8_t unit_type(Codec codec, std::uint8_t first) {
  return codec == Codec::H264 ? h264_unit(first).type : hevc_unit(first).type;
}

struct Verdict {
  bool keyframe = false;
  bool has_parameter_sets = false;
};

// One walk decides both what the unit is and whether it carries its own
// parameter sets; it stops as soon as nothing further can change either.
Verdict classify(Codec codec, base::ByteSpan annex_b, bool keyframe_hint, bool want_parameter_sets) {
  if (codec == Codec::Av1) return {keyframe_hint, false};
  Verdict v;
  bool delta = false;
  NalWalker walker(annex_b);
  while (auto unit = walker.next()) {
    const UnitType t = codec == Codec::H264 ? h264_unit(unit->front()) : hevc_unit(unit->front());
    if (t.parameter_set) v.has_parameter_sets = true;
    if (!v.keyframe) {
      if (t.role == Role::Keyframe) v.keyframe = true;
      if (t.role == Role::Delta) delta = true;
    }
    if (v.keyframe && (v.has_parameter_sets || !want_parameter_sets)) return v;
  }
  if (!v.keyframe) v.keyframe = !delta && keyframe_hint;
  return v;
}

// The converted size of a well-formed sample, or none when it is not one.
std::optional<std::size_t> converted_size(base::ByteSpan sample, std::size_t prefix_size) {
  if (sample.empty() || (prefix_size != 1 && prefix_size != 2 && prefix_size != 4)) return std::nullopt;
  std::size_t size = 0;
  std::size_t pos = 0;
  while (pos < sample.size()) {
    if (sample.size() - pos < prefix_size) return std::nullopt;
    std::size_t n = 0;
    for (std::size_t i = 0; i < prefix_size; ++i) n = (n << 8) | sample[pos + i];
    pos += prefix_size;
    if (n == 0 || n > sample.size() - pos) return std::nullopt;
    pos += n;
    size += kStartCode.size() + n;
  }
  return size;
}

// Appends every unit of a sample already checked by converted_size, into
// room reserved for it (appending into capacity copies once, zeroes nothing).
void convert(base::ByteSpan sample, std::size_t prefix_size, base::Bytes& out) {
  std::size_t pos = 0;
  while (pos < sample.size()) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < prefix_size; ++i) n = (n << 8) | sample[pos + i];
    pos += prefix_size;
    out.insert(out.end(), kStartCode.begin(), kStartCode.end());
    out.insert(out.end(), sample.begin() + static_cast<std::ptrdiff_t>(pos),
               sample.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
}

}  // namespace

NalUnits annex_b_nal_units(base::ByteSpan bytes) {
  NalUnits units;
  NalWalker walker(bytes);
  while (auto unit = walker.next()) units.push_back(*unit);
  return units;
}

base::Bytes parameter_sets_annex_b(std::span<const base::ByteSpan> sets) {
  std::size_t size = 0;
  for (const auto& set : sets) size += set.size() + kStartCode.size();
  base::Bytes out;
  out.reserve(size);
  for (const auto& set : sets) {
    if (set.empty()) continue;
    out.insert(out.end(), kStartCode.begin(), kStartCode.end());
    out.insert(out.end(), set.begin(), set.end());
  }
  return out;
}

base::Result<void, std::string> check_parameter_sets(Codec codec, std::span<const base::ByteSpan> sets) {
  struct Required {
    std::uint8_t type;
    const char* label;
  };
  static constexpr Required kH264[] = {{7, "SPS"}, {8, "PPS"}};
  static constexpr Required kHevc[] = {{32, "VPS"}, {33, "SPS"}, {34, "PPS"}};
  if (codec == Codec::Av1) return base::Err{std::string("AV1 has no parameter sets")};
  const std::span<const Required> required =
      codec == Codec::H264 ? std::span<const Required>(kH264) : std::span<const Required>(kHevc);
  std::string missing;
  for (const Required& r : required) {
    const bool found = std::any_of(sets.begin(), sets.end(), [&](const base::ByteSpan& set) {
      return !set.empty() && unit_type(codec, set.front()) == r.type;
    });
    if (found) continue;
    if (!missing.empty()) missing += " or ";
    missing += r.label;
  }
  if (missing.empty()) return base::ok;
  return base::Err{fmt::format("the encoder's format description has no {}", missing)};
}

base::Result<AccessUnit, std::string> access_unit_from_avcc(Codec codec, base::ByteSpan sample,
                                                            std::size_t prefix_size, bool keyframe_hint,
                                                            base::ByteSpan parameter_set_prefix) {
  const auto size = converted_size(sample, prefix_size);
  if (!size) {
    return base::Err{fmt::format("encoder output of {} bytes is not made of {}-byte length-prefixed NAL units",
                                 sample.size(), prefix_size)};
  }
  // A sample the encoder calls a keyframe most likely is one and lacks its
  // parameter sets, so room is left for them in front; converting straight
  // into place saves copying the whole frame a second time.
  const std::size_t room = keyframe_hint ? parameter_set_prefix.size() : 0;
  AccessUnit au;
  au.bytes.reserve(room + *size);
  au.bytes.insert(au.bytes.end(), parameter_set_prefix.begin(),
                  parameter_set_prefix.begin() + static_cast<std::ptrdiff_t>(room));
  convert(sample, prefix_size, au.bytes);
  const base::ByteSpan converted = base::ByteSpan(au.bytes).subspan(room);

  const Verdict v = classify(codec, converted, keyframe_hint, !parameter_set_prefix.empty());
  au.keyframe = v.keyframe;
  const bool prefixed = v.keyframe && !parameter_set_prefix.empty() && !v.has_parameter_sets;
  if (prefixed && room == 0) {
    base::Bytes out;
    out.reserve(parameter_set_prefix.size() + converted.size());
    out.insert(out.end(), parameter_set_prefix.begin(), parameter_set_prefix.end());
    out.insert(out.end(), converted.begin(), converted.end());
    au.bytes = std::move(out);
  } else if (!prefixed && room != 0) {
    au.bytes.erase(au.bytes.begin(), au.bytes.begin() + static_cast<std::ptrdiff_t>(room));
  }
  return au;
}

}  // namespace macos_host::bitstream
