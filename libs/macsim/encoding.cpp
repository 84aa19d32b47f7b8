#include "macsim/detail/encoding.hpp"

#include <cctype>
#include <cstddef>
#include <cstring>

namespace macsim::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The index just past the one type starting at i, or npos when malformed.
std::size_t skip_type(std::string_view s, std::size_t i) {
  while (i < s.size() && std::strchr("rnNoORV", s[i]) && s[i] != '\0') ++i;
  if (i >= s.size()) return std::string_view::npos;
  const char c = s[i++];
  switch (c) {
    case '@':
      if (i < s.size() && s[i] == '?') return i + 1;
      if (i < s.size() && s[i] == '"') {
        const std::size_t end = s.find('"', i + 1);
        return end == std::string_view::npos ? end : end + 1;
      }
      return i;
    case '^':
      return skip_type(s, i);
    case 'b':
      while (i < s.size() && is_digit(s[i])) ++i;
      return i;
    case '{':
    case '(':
    case '[': {
      int depth = 1;
      while (i < s.size() && depth > 0) {
        const char d = s[i++];
        if (d == '{' || d == '(' || d == '[') ++depth;
        if (d == '}' || d == ')' || d == ']') --depth;
      }
      return depth == 0 ? i : std::string_view::npos;
    }
    default:
      if (std::strchr("cislqCISLQfdBv*#:?", c) && c != '\0') return i;
      return std::string_view::npos;
  }
}

}  // namespace

std::vector<std::string> split_encodings(std::string_view types) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < types.size()) {
    const std::size_t end = skip_type(types, i);
    if (end == std::string_view::npos) break;
    out.emplace_back(types.substr(i, end - i));
    i = end;
    if (i < types.size() && types[i] == '-') ++i;
    while (i < types.size() && is_digit(types[i])) ++i;
  }
  return out;
}

}  // namespace macsim::detail
