/*
 * Writes and reads the identifier's text form. Both factories end in the private constructor, so
 * the layout, version and variant rules are kept here alone.
 */
#include "usage_analytics/usage_id.hpp"

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace usage_analytics {
namespace {

constexpr std::size_t kLength = 36;
constexpr std::size_t kDashes[] = {8, 13, 18, 23};

bool is_dash_position(std::size_t i) {
  for (auto d : kDashes)
    if (i == d) return true;
  return false;
}

}  // namespace

UsageId UsageId::from_random_bytes(const std::array<std::uint8_t, 16>& bytes) {
  auto b = bytes;
  // Only the high bits change: 0xFF becomes 0x4F here, and 0xBF in byte 8, whose first digit is
  // thus 8, 9, a or b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = base::to_hex(b);
  std::string text;
  text.reserve(kLength);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    // Counts hex digits, not text positions: the dash before digit 12 lands at position 13, as one
    // dash precedes it.
    if (i == 8 || i == 12 || i == 16 || i == 20) text.push_back('-');
    text.push_back(hex[i]);
  }
  return UsageId(std::move(text));
}

std::optional<UsageId> UsageId::parse(std::string_view text) {
  std::string t(base::utf8::trim_white_space(text));
  if (t.size() != kLength) return std::nullopt;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char& c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (is_dash_position(i) ? c != '-' : !hex) return std::nullopt;
  }
  // Position 14 is the first digit after the second dash, the high half of byte 6.
  if (t[14] != '4') return std::nullopt;
  if (t[19] != '8' && t[19] != '9' && t[19] != 'a' && t[19] != 'b') return std::nullopt;
  return UsageId(std::move(t));
}

}  // namespace usage_analytics
