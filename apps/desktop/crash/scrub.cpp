/*
 * Replaces personal details in a text with fixed words: home folders, user folder names, e-mail
 * addresses, learned names, computer names, user names and IP addresses. Candidates are gathered
 * from environment variables and given host names, then reduced by `create` to lists sorted
 * longest first; `add_names` fills a bounded ring of learned names later. `text` runs the passes
 * one after another, each reading the previous one's result, so their order matters. Matching
 * folds ASCII letters and works on byte offsets, while name boundaries are judged on decoded
 * characters, with an invalid byte counting as one character.
 */
#include "desktop/crash/scrub.hpp"

#include <arpa/inet.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "base/utf8.hpp"

namespace desktop::crash::scrub {
namespace {

// One character of a text that may hold invalid UTF-8.
struct Char {
  char32_t value = 0;  // U+FFFD for an invalid byte: neither a name nor a path end
  std::size_t length = 1;
};

// `at` must be less than the text's size. ASCII is answered without a cursor. An invalid byte
// yields length 1, so a loop that advances by the length still moves on and resumes at the very
// next byte.
Char char_at(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return {b, 1};
  base::utf8::Cursor cursor(text.substr(at));
  const auto cp = cursor.next();
  if (!cp->valid) return {base::utf8::kReplacement, 1};
  return {cp->value, cp->length};
}

// The character that ends at `end` (which lies on a character boundary).
// Walking back is safe: a lead byte is never a continuation byte, so the
// only sequence that can end at `end` is the one a forward walk decodes.
Char char_before(std::string_view text, std::size_t end) {
  // A UTF-8 sequence has at most four bytes, so a lead byte further back cannot reach `end`.
  const std::size_t lowest = end >= 4 ? end - 4 : 0;
  for (std::size_t start = end; start-- > lowest;) {
    const auto b = static_cast<unsigned char>(text[start]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const Char c = char_at(text, start);
    // For "é" (C3 A9) with `end` 2, A9 is passed over and C3 decodes to length 2, which meets
    // `end`. With a stray continuation byte after it, `end` is 3 but the sequence still stops at
    // 2, so the stray byte is reported as a replacement character.
    if (start + c.length == end) return c;
    break;
  }
  return {base::utf8::kReplacement, 1};
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += char_at(text, i).length) ++n;
  return n;
}

// Folds ASCII only, whatever the locale. The byte count stays the same, so an offset found by a
// folded comparison can be used in the unfolded text.
unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

bool folded_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return fold(static_cast<unsigned char>(x)) == fold(static_cast<unsigned char>(y));
         });
}

// Whether `needle` stands at `at` in `text`, ASCII letters folded. Equal
// characters have equal bytes, so comparing bytes compares characters.
bool matches_at(std::string_view text, std::size_t at, std::string_view needle) {
  // `at` must not exceed the text's size, or the unsigned subtraction would wrap and the length
  // test would pass wrongly.
  return text.size() - at >= needle.size() && folded_equal(text.substr(at, needle.size()), needle);
}

// Finds, position after position, where a byte stands that equals a given
// one with ASCII letters folded. A letter is looked for in both cases, each
// case's next place kept, so a rare case is not searched for again from
// every place of the other.
class FoldedFinder {
 public:
  // For a byte that is not an ASCII letter both members are equal, which `next` takes as the sign
  // that one search is enough.
  FoldedFinder(std::string_view text, unsigned char byte)
      : text_(text),
        lower_(fold(byte)),
        upper_(is_lower_letter(lower_) ? static_cast<unsigned char>(lower_ - 32) : lower_) {}

  // The first place at or after `from`, which never decreases; npos when none.
  std::size_t next(std::size_t from) {
    // A kept place at or after `from` is still the nearest one, because `from` does not go back.
    // An exhausted case holds npos, the largest value, so it is not searched again and loses to
    // the other case in `std::min`.
    if (!searched_ || next_lower_ < from) next_lower_ = search(lower_, from);
    if (upper_ != lower_ && (!searched_ || next_upper_ < from)) next_upper_ = search(upper_, from);
    searched_ = true;
    return upper_ == lower_ ? next_lower_ : std::min(next_lower_, next_upper_);
  }

 private:
  static bool is_lower_letter(unsigned char c) { return c >= 'a' && c <= 'z'; }
  std::size_t search(unsigned char byte, std::size_t from) const {
    if (from >= text_.size()) return std::string_view::npos;
    const void* hit = std::memchr(text_.data() + from, byte, text_.size() - from);
    return hit == nullptr ? std::string_view::npos : static_cast<const char*>(hit) - text_.data();
  }

  // Only a view: the text must stay alive and unchanged for as long as `next` is called.
  std::string_view text_;
  unsigned char lower_;
  unsigned char upper_;
  // Where each case is found next, once searched.
  std::size_t next_lower_ = 0;
  std::size_t next_upper_ = 0;
  bool searched_ = false;
};

// A space is not in the set, so a folder name such as "Ann Lee" is taken whole. Bytes of non-ASCII
// characters are not in it either, so scanning byte by byte cannot cut a character in two.
bool is_path_end(unsigned char c) {
  switch (c) {
    case '\t': case '\n': case '\r': case '"': case '\'': case ')': case '*': case ',': case '/':
    case ':': case ';': case '<': case '>': case '?': case '\\': case ']': case '`': case '|': case '}':
      return true;
    default:
      return false;
  }
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(unsigned char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A path made up of separators alone becomes empty; callers have to expect that.
std::string_view trim_separators_end(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return text;
}

// Longest first; equal lengths in ascending byte order.
bool longer_then_bytes(std::string_view a, std::string_view b) {
  // On distinct strings this is a total order, which lets `add_names` find one exact name by
  // binary search. Longer names come first so that "Ann Lee" is replaced before "Ann" can break it
  // up.
  if (a.size() != b.size()) return a.size() > b.size();
  return a < b;
}

// ---- pass 2: the folder name after "/Users/", "/home/" or "\Users\" ----

std::string user_folder_pass(std::string_view text) {
  // Compared with ASCII letters folded, and against the whole component: "Public" is kept,
  // "Public2" is replaced.
  static constexpr std::string_view kKept[] = {"all users", "default", "public", "shared", "<user>"};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t hit = text.find_first_of("/\\", i);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(i, hit - i));
    // The prefix length counts both separators, and both must be of the same kind. Zero means that
    // no known prefix starts here.
    std::size_t prefix = 0;
    if (text[hit] == '/') {
      if (matches_at(text, hit, "/users/")) prefix = 7;
      else if (matches_at(text, hit, "/home/")) prefix = 6;
    } else if (matches_at(text, hit, "\\users\\")) {
      prefix = 7;
    }
    // Moves on by one byte only, so the next separator gets its own try: in "/mnt/home/ann" the
    // first slash fails and the second one matches "/home/".
    if (prefix == 0) {
      out.push_back(text[hit]);
      i = hit + 1;
      continue;
    }
    out.append(text.substr(hit, prefix));
    i = hit + prefix;
    std::size_t end = i;
    while (end < text.size() && !is_path_end(static_cast<unsigned char>(text[end]))) ++end;
    const std::string_view component = text.substr(i, end - i);
    // Another path end follows the prefix at once, as in "/home//x". Nothing is replaced, and `i`
    // is already past the prefix, so the loop still advances.
    if (component.empty()) continue;
    const bool kept = std::any_of(std::begin(kKept), std::end(kKept),
                                  [&](std::string_view k) { return folded_equal(component, k); });
    out.append(kept ? component : kUserWord);
    i = end;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// ---- pass 3: e-mail addresses, on bytes ----

bool is_local_byte(unsigned char c) {
  return is_ascii_alnum(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '_';
}
bool is_domain_byte(unsigned char c) { return is_ascii_alnum(c) || c == '-' || c == '.'; }

bool acceptable_domain(std::string_view domain) {
  if (domain.empty() || domain.front() == '.' || domain.find('.') == std::string_view::npos ||
      domain.find("..") != std::string_view::npos)
    return false;
  const std::string_view last = domain.substr(domain.rfind('.') + 1);
  return last.size() >= 2 && std::all_of(last.begin(), last.end(), [](char c) {
           return is_ascii_letter(static_cast<unsigned char>(c));
         });
}

std::string email_pass(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;    // text before this is in `out`
  std::size_t replaced = 0;  // the end of the last replacement
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find('@', from);
    if (at == std::string_view::npos) break;
    std::size_t local = at;
    while (local > 0 && is_local_byte(static_cast<unsigned char>(text[local - 1]))) --local;
    std::size_t end = at + 1;
    while (end < text.size() && is_domain_byte(static_cast<unsigned char>(text[end]))) ++end;
    while (end > at + 1 && (text[end - 1] == '-' || text[end - 1] == '.')) --end;
    if (local == at || local < replaced || !acceptable_domain(text.substr(at + 1, end - at - 1))) {
      from = at + 1;
      continue;
    }
    out.append(text.substr(copied, local - copied));
    out.append(kEmailWord);
    copied = replaced = from = end;
  }
  out.append(text.substr(copied));
  return out;
}

// ---- pass 7: IP addresses, on bytes ----

// Four decimal numbers of 0 to 255 without leading zeros.
bool is_ipv4(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t digits = 0;
    unsigned value = 0;
    // Stops after a fourth digit, which is enough for the check below to refuse the part and keeps
    // `value` from overflowing on a long run of digits.
    while (i < text.size() && is_ascii_digit(static_cast<unsigned char>(text[i])) && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++digits;
      ++i;
    }
    // A single "0" is a valid part, while "01" and "256" are not.
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[i - digits] == '0')) return false;
    // The fourth part must also end the text, so "1.2.3.4.5" is refused.
    if (++parts == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

bool is_ipv6(std::string_view text) {
  // The longest text form (eight groups, or six and a dotted IPv4 part).
  constexpr std::size_t kMaxText = 45;
  // Two colons and a digit are required before parsing, so "::" and words of hex letters such as
  // "add::bad" stay as they are. The size limit also keeps the copy below within the array.
  if (std::count(text.begin(), text.end(), ':') < 2 ||
      std::none_of(text.begin(), text.end(), [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); }) ||
      text.size() > kMaxText)
    return false;
  // Zeroed and one byte longer than the limit, because `inet_pton` needs a terminated string and a
  // view has no terminator.
  std::array<char, kMaxText + 1> zero_ended{};
  std::copy(text.begin(), text.end(), zero_ended.begin());
  in6_addr address{};
  return inet_pton(AF_INET6, zero_ended.data(), &address) == 1;
}

// Whether a byte ends an address on either side: ASCII, but neither a letter,
// a digit nor "_".
bool is_address_edge(unsigned char c) { return c < 0x80 && c != '_' && !is_ascii_alnum(c); }
bool is_address_byte(unsigned char c) { return is_hex_digit(c) || c == '.' || c == ':'; }

// The length of the address at the start of `core`; 0 when there is none.
std::size_t address_length(std::string_view core) {
  if (is_ipv4(core) || is_ipv6(core)) return core.size();
  const std::size_t colon = core.rfind(':');
  // An empty port has to be refused here, because `std::all_of` is true for an empty range.
  if (colon == std::string_view::npos || colon + 1 == core.size()) return 0;
  const std::string_view port = core.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); }))
    return 0;
  return is_ipv4(core.substr(0, colon)) ? colon : 0;
}

std::string ip_pass(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // A candidate must begin at the start of the text or after an edge, so digits directly behind
    // a letter or "_" do not start one.
    const bool starts = is_address_byte(b) && (i == 0 || is_address_edge(static_cast<unsigned char>(text[i - 1])));
    if (!starts) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_address_byte(static_cast<unsigned char>(text[end]))) ++end;
    const std::string_view run = text.substr(i, end - i);
    const bool closed = end == text.size() || is_address_edge(static_cast<unsigned char>(text[end]));
    std::string_view core = run;
    while (!core.empty() && (core.back() == '.' || core.back() == ':')) core.remove_suffix(1);
    const std::size_t address = closed ? address_length(core) : 0;
    if (address > 0) {
      out.append(kIpWord);
      out.append(run.substr(address));
    } else {
      out.append(run);
    }
    // The run is passed over whole even when it was no address, so its bytes are not tried again
    // from later positions.
    i = end;
  }
  return out;
}

// ---- passes 4 to 6 ----

// The last character of a non-empty name.
Char last_char(std::string_view name) {
  // Found by walking forward, as characters differ in length. An empty name would give the default
  // value 0, so the caller rules it out first.
  Char last;
  for (std::size_t i = 0; i < name.size(); i += last.length) last = char_at(name, i);
  return last;
}

// Null when nothing was replaced, so the name passes copy only what changes.
std::optional<std::string> replace_if_any(std::string_view text, std::string_view name,
                                          std::string_view word, CharPredicate is_part) {
  // An empty name has no first byte to search for.
  if (name.empty()) return std::nullopt;
  FoldedFinder finder(text, static_cast<unsigned char>(name.front()));
  const char32_t name_last = last_char(name).value;
  std::string out;
  std::size_t copied = 0;
  // After a replacement the name's last character is the previous one; it
  // differs from the text's at most in ASCII case, which no predicate sees.
  std::size_t replaced_end = std::string_view::npos;
  for (std::size_t at = finder.next(0); at != std::string_view::npos; at = finder.next(at + 1)) {
    // The name begins with a lead or ASCII byte, so `at` lies on a
    // character boundary of the text.
    if (!matches_at(text, at, name)) continue;
    std::optional<char32_t> before;
    if (at == replaced_end) before = name_last;
    else if (at > 0) before = char_before(text, at).value;
    // The name must stand alone: "ann" is not replaced inside "joanna". What counts as part of a
    // name is the caller's choice.
    if (before && is_part(*before)) continue;
    const std::size_t end = at + name.size();
    if (end < text.size()) {
      const char32_t after = char_at(text, end).value;
      // A name written as "<name>" is left alone, so a word of that shape put in by an earlier
      // pass is not rewritten when a name happens to equal its inside.
      if (is_part(after) || (before == U'<' && after == U'>')) continue;
    }
    if (replaced_end == std::string_view::npos) out.reserve(text.size());
    out.append(text.substr(copied, at - copied));
    out.append(word);
    copied = replaced_end = end;
    // The loop adds one, so the search resumes exactly at `end` and matches cannot overlap.
    at = end - 1;
  }
  if (replaced_end == std::string_view::npos) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

// Beyond ASCII, alphabetic characters and the three number categories count. U+FFFD is neither, so
// an invalid byte next to a name does not prevent its replacement.
bool is_name_char(char32_t c) {
  if (c < 0x80) return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_';
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  return (U_GET_GC_MASK(u) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

// With the hyphen included, "ann" is not found in "ann-marie"; with `is_name_char` it is.
bool is_word_char(char32_t c) { return c == '-' || is_name_char(c); }

std::string replace_word(std::string_view text, std::string_view name, std::string_view word,
                         CharPredicate is_part) {
  auto replaced = replace_if_any(text, name, word, is_part);
  return replaced ? std::move(*replaced) : std::string(text);
}

// Names that differ only in ASCII case count as one and the first spelling stays, which is enough
// because matching folds case too.
std::vector<std::string> name_list(std::span<const std::string> candidates) {
  std::vector<std::string> names;
  for (const auto& candidate : candidates) {
    const std::string_view name = base::utf8::trim_white_space(candidate);
    if (char_count(name) < kMinNameChars) continue;
    if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return folded_equal(n, name); }))
      continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end(), longer_then_bytes);
  return names;
}

Candidates candidates_of(const Environment& environment, std::span<const std::string> host_names) {
  const auto variable = [&](const char* name) -> std::optional<std::string> {
    auto value = environment(name);
    // Unset, empty and invalid UTF-8 values are treated alike: the variable gives no candidate.
    if (!value || value->empty() || !base::utf8::is_valid(*value)) return std::nullopt;
    return value;
  };
  Candidates c;
  for (const char* name : {"USERPROFILE", "HOME"}) {
    if (auto value = variable(name)) c.folders.push_back(std::move(*value));
  }
  if (auto local = variable("LOCALAPPDATA")) {
    constexpr std::string_view kSlashed = "/AppData/Local";
    constexpr std::string_view kBackslashed = "\\AppData\\Local";
    // Both suffixes have the same length, so one size serves either: "C:\Users\ann\AppData\Local"
    // gives "C:\Users\ann".
    if (local->ends_with(kSlashed) || local->ends_with(kBackslashed))
      c.folders.push_back(local->substr(0, local->size() - kSlashed.size()));
  }

  for (const char* name : {"USERNAME", "USER"}) {
    if (auto value = variable(name)) c.users.push_back(std::move(*value));
  }
  // The last part of each home folder also counts as a user name. Separators are trimmed first,
  // because `file_name` returns an empty view for a path that ends in one.
  for (const auto& folder : c.folders) c.users.emplace_back(file_name(trim_separators_end(folder)));
  // A folder that is just a drive root, "C:\", is trimmed to "C:" and comes back whole from
  // `file_name`; it must not become a user name.
  std::erase_if(c.users, [](const std::string& name) { return name.find(':') != std::string::npos; });

  if (auto value = variable("COMPUTERNAME")) c.computers.push_back(std::move(*value));
  c.computers.insert(c.computers.end(), host_names.begin(), host_names.end());
  return c;
}

Scrubber Scrubber::create(const Candidates& candidates) {
  Scrubber s;
  for (const auto& candidate : candidates.folders) {
    const std::string_view folder = trim_separators_end(base::utf8::trim_white_space(candidate));
    if (char_count(folder) < kMinFolderChars) continue;
    // Each folder is kept in two forms, all backslashes and all slashes, since a text may spell
    // the path either way. A folder without separators gives two equal forms, and the search below
    // stores it once.
    std::string backslashed(folder);
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    std::string slashed = backslashed;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    for (auto* form : {&backslashed, &slashed}) {
      if (std::find(s.home_folders_.begin(), s.home_folders_.end(), *form) == s.home_folders_.end())
        s.home_folders_.push_back(std::move(*form));
    }
  }
  // With "/home/ann" first, a text holding "/home/ann/work" would be changed before the longer
  // folder could match.
  std::stable_sort(s.home_folders_.begin(), s.home_folders_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  s.user_names_ = name_list(candidates.users);
  s.computer_names_ = name_list(candidates.computers);
  return s;
}

Scrubber Scrubber::for_this_computer(std::span<const std::string> host_names) {
  const Environment process = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return create(candidates_of(process, host_names));
}

bool Scrubber::add_names(std::span<const LearnedName> names) {
  const auto place_of = [&](std::string_view name) {
    // `by_length_` holds slot numbers ordered by the names in `slots_`, so a name can keep its
    // slot while the order around it changes.
    return std::lower_bound(by_length_.begin(), by_length_.end(), name, [&](std::uint16_t slot, std::string_view n) {
      return longer_then_bytes(slots_[slot].name, n);
    });
  };
  static_assert(kMaxLearnedNames <= 0x10000, "slot numbers are 16 bits");
  bool added = false;
  for (const auto& pair : names) {
    const std::string_view name = base::utf8::trim_white_space(pair.name);
    if (char_count(name) < kMinNameChars) continue;
    // This comparison is exact, so spellings that differ in case take separate slots. A known name
    // keeps its first word and its age.
    if (auto at = place_of(name); at != by_length_.end() && slots_[*at].name == name) continue;
    std::size_t slot = slots_.size();
    if (slots_.size() < kMaxLearnedNames) {
      slots_.push_back({});
    } else {
      slot = oldest_;
      oldest_ = (oldest_ + 1) % kMaxLearnedNames;
      // The old entry must leave the index before its slot is overwritten, because `place_of`
      // reads the name through the slot.
      by_length_.erase(place_of(slots_[slot].name));
    }
    slots_[slot] = {std::string(name), pair.word};
    by_length_.insert(place_of(name), static_cast<std::uint16_t>(slot));
    added = true;
  }
  return added;
}

std::vector<LearnedName> Scrubber::learned_names() const {
  std::vector<LearnedName> out;
  out.reserve(slots_.size());
  // Gives the names from oldest to newest: with three full slots and `oldest_` at 1 the order is
  // 1, 2, 0. Until the ring is full `oldest_` stays 0. With no slots the loop does not run, so
  // there is no division by zero.
  for (std::size_t i = 0; i < slots_.size(); ++i) out.push_back(slots_[(oldest_ + i) % slots_.size()]);
  return out;
}

std::string Scrubber::home_folder_pass(std::string text) const {
  for (const auto& folder : home_folders_) {
    FoldedFinder finder(text, static_cast<unsigned char>(folder.front()));
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = finder.next(0); at != std::string::npos; at = finder.next(at + 1)) {
      const std::size_t end = at + folder.size();
      if (!matches_at(text, at, folder) ||
          (end < text.size() && !is_path_end(static_cast<unsigned char>(text[end]))))
        continue;
      if (copied == 0 && out.empty()) out.reserve(text.size());
      out.append(text, copied, at - copied);
      out.append(kHomeWord);
      copied = end;
      at = end - 1;
    }
    // Any replacement leaves `copied` at least as large as the folder's length, so zero means
    // there was none.
    if (copied == 0) continue;  // nothing found: the text stands
    out.append(text, copied);
    text = std::move(out);
  }
  return text;
}

std::string Scrubber::text(std::string_view input) const {
  // Home folders go first, because the user folder pass would change the name inside them and the
  // full path would no longer match. E-mail addresses go before names, as a name replaced inside
  // an address could keep it from being recognised.
  std::string text = home_folder_pass(std::string(input));
  text = user_folder_pass(text);
  text = email_pass(text);
  const auto replace = [&](std::string_view name, std::string_view word, CharPredicate is_part) {
    if (auto replaced = replace_if_any(text, name, word, is_part)) text = std::move(*replaced);
  };
  // Learned names come before the other lists, so a name found in several gets its learned word.
  for (const std::uint16_t slot : by_length_) replace(slots_[slot].name, slots_[slot].word, is_word_char);
  // Computers go before users: here a hyphen is a boundary, so user "ann" would otherwise break up
  // computer "ann-laptop" and leave "-laptop" behind.
  for (const auto& name : computer_names_) replace(name, kComputerWord, is_name_char);
  for (const auto& name : user_names_) replace(name, kUserWord, is_name_char);
  return ip_pass(text);
}

// Accepts both separators on any platform. The result is a view into `path` and is empty when the
// path ends in a separator.
std::string_view file_name(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace desktop::crash::scrub
