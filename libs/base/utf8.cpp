#include "base/utf8.hpp"

#include <algorithm>

namespace base::utf8 {

std::optional<CodePoint> Cursor::next() {
  if (pos_ >= text_.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[i]); };
  const std::size_t start = pos_;
  const unsigned char b0 = byte(start);
  CodePoint cp;
  cp.offset = start;

  if (b0 < 0x80) {
    pos_ = start + 1;
    cp.value = b0;
    cp.length = 1;
    cp.valid = true;
    return cp;
  }

  std::size_t need = 0;
  char32_t value = 0;
  // Allowed range of the second byte narrows for E0, ED, F0 and F4 so that
  // overlong forms, surrogates and values above U+10FFFF fail at that byte.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    pos_ = start + 1;
    cp.value = kReplacement;
    cp.length = 1;
    return cp;
  }

  std::size_t i = start + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    const unsigned char lo_k = k == 0 ? lo : 0x80;
    const unsigned char hi_k = k == 0 ? hi : 0xBF;
    if (i >= text_.size() || byte(i) < lo_k || byte(i) > hi_k) {
      pos_ = i;
      cp.value = kReplacement;
      cp.length = i - start;
      return cp;
    }
    value = (value << 6) | (byte(i) & 0x3F);
  }
  pos_ = i;
  cp.value = value;
  cp.length = i - start;
  cp.valid = true;
  return cp;
}

bool is_valid(std::string_view text) {
  Cursor c(text);
  while (auto cp = c.next())
    if (!cp->valid) return false;
  return true;
}

std::string to_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Cursor c(text);
  while (auto cp = c.next()) {
    if (cp->valid)
      out.append(text.substr(cp->offset, cp->length));
    else
      append(out, kReplacement);
  }
  return out;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string_view trim_end(std::string_view text) {
  // ASCII ends are settled from the back; only a text ending in a longer
  // sequence is walked from its start, where sequences can be told apart.
  while (!text.empty()) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last >= 0x80) break;
    if (!is_white_space(last)) return text;
    text.remove_suffix(1);
  }
  std::size_t end = 0;
  Cursor cursor(text);
  while (auto cp = cursor.next()) {
    if (!cp->valid || !is_white_space(cp->value)) end = cp->offset + cp->length;
  }
  return text.substr(0, end);
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  Cursor cursor(text);
  while (auto cp = cursor.next()) {
    if (cp->valid && is_white_space(cp->value)) continue;
    begin = std::min(begin, cp->offset);
    end = cp->offset + cp->length;
  }
  return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t n = max_bytes;
  // Back over continuation bytes to the start of the character cut in two.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace base::utf8
