#include "host_core/names.hpp"

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"

namespace host_core::names {

namespace {

bool is_ascii_capital(char c) { return c >= 'A' && c <= 'Z'; }

char ascii_lower(char c) { return is_ascii_capital(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Zero-width characters and the bidirectional embeddings, overrides and
// isolates: invisible, yet they can make one name look like another (a
// stranger shown as "Your iPad"), so a shown name goes without them.
bool is_invisible_format(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

std::string display_name(const std::optional<std::string>& nickname, std::string_view reported) {
  if (nickname) return *nickname;
  return clean_device_name(reported);
}

std::string maker_in_title_case(std::string_view word) {
  if (word.size() <= 3 || !std::all_of(word.begin(), word.end(), is_ascii_capital)) {
    return std::string(word);
  }
  std::string out(word);
  std::transform(out.begin() + 1, out.end(), out.begin() + 1, ascii_lower);
  return out;
}

std::string clean_device_name(std::string_view raw) {
  const bool had_underscore = raw.find('_') != std::string_view::npos;

  // Split into words over code points: a space or a control character ends a
  // word exactly as the white space does.
  std::vector<std::string> words;
  std::string word;
  base::utf8::Cursor cursor(raw);
  while (auto cp = cursor.next()) {
    const char32_t c = cp->value;
    if (is_invisible_format(c)) continue;
    if (c == U'_' || base::utf8::is_control(c) || base::utf8::is_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    base::utf8::append(word, c);
  }
  if (!word.empty()) words.push_back(std::move(word));

  if (had_underscore) {
    for (auto& w : words) w = maker_in_title_case(w);
  }
  if (words.size() > 2 && equal_ignoring_ascii_case(words[0], words[1])) {
    words.erase(words.begin() + 1);
  }

  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace host_core::names
