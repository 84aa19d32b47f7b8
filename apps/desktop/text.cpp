#include "desktop/text.hpp"

#include "base/quoted.hpp"
#include "base/utf8.hpp"

namespace desktop::text {

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  base::utf8::Cursor cursor(text);
  while (auto cp = cursor.next()) {
    if (cp->valid && base::utf8::is_control(cp->value))
      out.push_back(' ');
    else
      out.append(text.substr(cp->offset, cp->length));
  }
  return std::string(base::utf8::trim_white_space(out));
}

std::string_view clamp_utf16(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  base::utf8::Cursor cursor(text);
  while (auto cp = cursor.next()) {
    const std::size_t width = cp->valid && cp->value > 0xFFFF ? 2 : 1;
    if (units + width > limit) return text.substr(0, cp->offset);
    units += width;
  }
  return text;
}

std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  base::utf8::Cursor cursor(text);
  while (auto cp = cursor.next()) {
    if (count == limit) return text.substr(0, cp->offset);
    ++count;
  }
  return text;
}

std::string debug_list(std::span<const std::string> words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::quoted(words[i]);
  }
  out += "]";
  return out;
}

}  // namespace desktop::text
