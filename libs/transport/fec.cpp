/*
 * Decides how densely a frame's fragments are covered by XOR parity and computes that parity. In
 * automatic mode, loss reports leave judgements that expire, and the densest live one gives the
 * group size. That size splits the fragments into consecutive groups, and each group yields an XOR
 * of its payloads and one of their lengths, enough to restore a single missing fragment.
 */
#include "transport/fec.hpp"

#include <algorithm>
#include <cstring>

namespace transport::fec {

std::optional<FecMode> FecMode::fixed(std::uint16_t group_size) {
  if (group_size < kMinFixedGroup || group_size > kMaxFixedGroup) return std::nullopt;
  return FecMode(Kind::Fixed, group_size);
}

std::optional<FecMode> FecMode::parse(std::string_view text) {
  if (text == "off") return off();
  if (text == "auto") return automatic();
  // One plus sign is dropped, so "+8" reads as 8, while "+" alone is left empty and refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so the next step reaches at most 65535 * 10 + 9, which fits 32
    // bits.
    if (value > 0xffff) return std::nullopt;
  }
  return fixed(static_cast<std::uint16_t>(value));
}

std::string FecMode::text() const {
  switch (kind_) {
    case Kind::Off:
      return "off";
    case Kind::Auto:
      return "auto";
    case Kind::Fixed:
      break;
  }
  return std::to_string(group_size_);
}

std::optional<std::uint16_t> FecPolicy::group(std::uint64_t now_us) const {
  switch (mode_.kind()) {
    case FecMode::Kind::Off:
      return std::nullopt;
    case FecMode::Kind::Fixed:
      return mode_.group_size();
    case FecMode::Kind::Auto:
      break;
  }
  // A smaller group means more parity, so with live judgements of 16 and 4 the answer is 4.
  std::optional<std::uint16_t> densest;
  for (const Judgement& j : judgements_) {
    if (j.expires_us > now_us && (!densest || j.group_size < *densest)) densest = j.group_size;
  }
  return densest;
}

void FecPolicy::on_report_judged(std::uint32_t fragments_expected, std::uint32_t fragments_lost,
                                 bool congested, std::uint64_t now_us) {
  if (mode_.kind() != FecMode::Kind::Auto || fragments_expected < 20 || congested) return;
  // Thresholds compared exactly: lost/expected against 1/200, 1/50 and 1/20.
  const std::uint64_t lost = fragments_lost;
  const std::uint64_t expected = fragments_expected;
  if (lost * 200 < expected) return;

  std::erase_if(judgements_, [now_us](const Judgement& j) { return j.expires_us <= now_us; });
  // Of 1000 fragments, 5 lost give 16, 20 give 8 and 50 give 4; 4 lost have already returned
  // above.
  const std::uint16_t size = lost * 50 < expected ? 16 : lost * 20 < expected ? 8 : 4;
  // New judgements go to the back, so the front one is the oldest.
  if (judgements_.size() >= kMaxJudgements) judgements_.erase(judgements_.begin());
  judgements_.push_back({size, now_us + kJudgementLifetimeUs});
}

std::vector<ParityGroup> parity_groups(std::uint16_t fragment_count, std::uint16_t group_size) {
  std::vector<ParityGroup> groups;
  if (fragment_count < 2) return groups;
  const std::uint16_t size = std::clamp(group_size, kMinFixedGroup, kMaxFixedGroup);
  groups.reserve(fragment_count / size + 1);
  // Counted in 32 bits, so adding the size near 65535 cannot wrap and loop forever.
  for (std::uint32_t first = 0; first < fragment_count; first += size) {
    const auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(size, fragment_count - first));
    groups.push_back({static_cast<std::uint16_t>(first), n});
  }
  // A lone last fragment joins the group before it: 9 fragments at size 4 become 4 and 5, so a
  // group can exceed the size by one.
  if (groups.size() >= 2 && groups.back().size == 1) {
    groups.pop_back();
    groups.back().size = static_cast<std::uint16_t>(groups.back().size + 1);
  }
  return groups;
}

void xor_into(std::span<std::uint8_t> destination, base::ByteSpan source) {
  // Bytes beyond the shorter span stay as they are, as if the source were padded with zeros.
  const std::size_t n = std::min(destination.size(), source.size());
  std::uint8_t* d = destination.data();
  const std::uint8_t* s = source.data();
  std::size_t i = 0;
  // Word at a time; memcpy keeps it free of alignment and aliasing concerns
  // and compiles to plain loads and stores.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, d + i, 8);
    std::memcpy(&b, s + i, 8);
    a ^= b;
    std::memcpy(d + i, &a, 8);
  }
  for (; i < n; ++i) d[i] ^= s[i];
}

GroupParity group_parity(std::span<const base::ByteSpan> fragments) {
  GroupParity out;
  for (base::ByteSpan payload : fragments) {
    xor_into(out.payload, payload);
    out.length_xor = static_cast<std::uint16_t>(out.length_xor ^ payload.size());
  }
  return out;
}

void group_parity(base::ByteSpan frame, ParityGroup group, GroupParity& out) {
  // The caller's object may hold an earlier group's parity, which would otherwise mix into this
  // one.
  out.payload.fill(0);
  out.length_xor = 0;
  for (std::size_t i = group.first; i < std::size_t{group.first} + group.size; ++i) {
    const std::size_t begin = i * kParityPayload;
    if (begin >= frame.size()) break;
    const base::ByteSpan payload = frame.subspan(begin, std::min(kParityPayload, frame.size() - begin));
    xor_into(out.payload, payload);
    out.length_xor = static_cast<std::uint16_t>(out.length_xor ^ payload.size());
  }
}

}  // namespace transport::fec
