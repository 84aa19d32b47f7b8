// Any bytes through the crash-report scrubber of a computer with home
// folders in both separator forms, account and computer names and the full
// 512 learned names. Invalid UTF-8 is copied as it stands and changes no
// decision: scrubbing the text with its invalid sequences replaced gives
// what scrubbing it and then replacing them gives. A valid text stays valid.
// Whole-word replacement, which jumps from candidate to candidate, agrees
// with a literal walk of its rule one character at a time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "desktop/crash/scrub.hpp"
#include "fuzz_check.hpp"

namespace {

using desktop::crash::scrub::CharPredicate;
using desktop::crash::scrub::LearnedName;
using desktop::crash::scrub::Scrubber;

Scrubber make_scrubber() {
  const desktop::crash::scrub::Environment env = [](const char* name) -> std::optional<std::string> {
    const std::string_view n = name;
    if (n == "HOME") return "/Users/alice";
    if (n == "USERPROFILE") return "C:\\Users\\Ålice";
    if (n == "USER") return "alice";
    return std::nullopt;
  };
  const std::vector<std::string> hosts = {"Alice's Mac", "mac", "mac.lan"};
  auto s = Scrubber::create(desktop::crash::scrub::candidates_of(env, hosts));
  std::vector<LearnedName> names = {{"Tom's iPad", "<device>"}, {"HomeNet", "<network>"},
                                    {"123 456", "<code>"},      {"123456", "<code>"},
                                    {"user", "<device>"},       {"Ωμέγα", "<device>"}};
  for (int i = 0; names.size() < desktop::crash::scrub::kMaxLearnedNames; ++i)
    names.push_back({"device-" + std::to_string(i), "<device>"});
  s.add_names(names);
  return s;
}

struct Char {
  char32_t value;
  std::size_t length;
};

// One character; an invalid byte is one character, U+FFFD.
Char decode(std::string_view text, std::size_t at) {
  base::utf8::Cursor cursor(text.substr(at));
  const auto cp = cursor.next();
  if (!cp->valid) return {base::utf8::kReplacement, 1};
  return {cp->value, cp->length};
}

bool folded_equal(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The rule as written: walk the text remembering the previous character.
std::string walk_replace(std::string_view text, std::string_view name, std::string_view word,
                         CharPredicate is_part) {
  if (name.empty()) return std::string(text);
  char32_t name_last = 0;
  for (std::size_t i = 0; i < name.size();) {
    const Char c = decode(name, i);
    name_last = c.value;
    i += c.length;
  }
  std::string out;
  std::optional<char32_t> previous;
  for (std::size_t i = 0; i < text.size();) {
    if ((!previous || !is_part(*previous)) && text.size() - i >= name.size() &&
        folded_equal(text.substr(i, name.size()), name)) {
      const std::size_t end = i + name.size();
      bool whole = true;
      if (end < text.size()) {
        const char32_t next = decode(text, end).value;
        whole = !is_part(next) && !(previous == U'<' && next == U'>');
      }
      if (whole) {
        out += word;
        i = end;
        previous = name_last;
        continue;
      }
    }
    const Char c = decode(text, i);
    out.append(text.substr(i, c.length));
    previous = c.value;
    i += c.length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scrubber scrubber = make_scrubber();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string scrubbed = scrubber.text(text);
  if (base::utf8::is_valid(text)) {
    FUZZ_CHECK(base::utf8::is_valid(scrubbed));
  } else {
    FUZZ_CHECK(scrubber.text(base::utf8::to_valid(text)) == base::utf8::to_valid(scrubbed));
  }
  if (text.empty()) FUZZ_CHECK(scrubbed.empty());

  // The first byte says how long the name is; names are valid UTF-8.
  if (size > 1) {
    const std::size_t name_size = std::min<std::size_t>(data[0] % 8 + 1, size - 1);
    const std::string name = base::utf8::to_valid(text.substr(1, name_size));
    const std::string_view rest = text.substr(1 + name_size);
    for (const CharPredicate is_part : {desktop::crash::scrub::is_name_char, desktop::crash::scrub::is_word_char}) {
      FUZZ_CHECK(desktop::crash::scrub::replace_word(rest, name, "<w>", is_part) ==
                 walk_replace(rest, name, "<w>", is_part));
    }
  }
  return 0;
}
