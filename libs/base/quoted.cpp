#include "base/quoted.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "base/utf8.hpp"

namespace base {

std::string escaped(std::string_view text, std::size_t max_chars) {
  std::string out;
  utf8::Cursor cursor(text);
  std::size_t count = 0;
  while (auto cp = cursor.next()) {
    if (count++ == max_chars) {
      out += "...";
      break;
    }
    if (!cp->valid) {
      out += "\\u{fffd}";
      continue;
    }
    switch (cp->value) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (utf8::is_control(cp->value) || cp->value == 0x2028 || cp->value == 0x2029) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp->value));
        } else {
          out += text.substr(cp->offset, cp->length);
        }
    }
  }
  return out;
}

}  // namespace base
