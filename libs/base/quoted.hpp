#pragma once
// Outside text (a peer's, a device's, a file's) inside our own lines: quotes,
// backslashes and control characters escaped, so it can neither break a line
// nor fake one; optionally cut short, so a huge value cannot flood the log.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// The text with escapes; past `max_chars` code points the rest becomes "...".
std::string escaped(std::string_view text, std::size_t max_chars = kNoLimit);
// The same in double quotes.
inline std::string quoted(std::string_view text, std::size_t max_chars = kNoLimit) {
  // Built in order: a quote put in front would move the whole text.
  std::string out(1, '"');
  out += escaped(text, max_chars);
  out += '"';
  return out;
}

}  // namespace base
