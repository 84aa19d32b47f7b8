/*
 * Converts between property-list XML and a tree of Value objects. Reading lets pugixml parse the
 * text, vets the top level and then recurses through read_value, which passes integer, real, data
 * and date text to a small parser for each. Writing recurses through write_value, which appends to
 * one shared string. The first problem found ends the work and travels up as a one-line Complaint.
 * No state outlives a call. The two directions lean on each other's conventions for base64
 * padding, number spelling, dates and white space, so a change on one side usually needs a
 * matching one on the other.
 */
#include "usbmux/plist.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <unordered_set>
#include <pugixml.hpp>

#include "base/quoted.hpp"
#include "base/utf8.hpp"

namespace usbmux::plist {

// For -5 the cast gives 2^64 - 5, inverting that gives 4, and adding one gives the magnitude 5.
// INT64_MIN comes out as 2^63, where negating it as a signed number would overflow.
Integer Integer::of(std::int64_t v) {
  if (v >= 0) return {false, static_cast<std::uint64_t>(v)};
  // Two's complement negation in unsigned arithmetic covers INT64_MIN too.
  return {true, ~static_cast<std::uint64_t>(v) + 1};
}

// The scan is linear, so filling a dictionary of n keys this way costs on the order of n * n
// comparisons. A replaced entry keeps its position, which shows in the written output and in
// equality.
Dictionary& Dictionary::set(std::string key, Value value) {
  for (auto& e : entries_) {
    if (e.key == key) {
      e.value = std::move(value);
      return *this;
    }
  }
  return append(std::move(key), std::move(value));
}

// A repeated key would leave two entries: find would return the first, while write_value would
// write both.
Dictionary& Dictionary::append(std::string key, Value value) {
  entries_.push_back(Entry{std::move(key), std::move(value)});
  return *this;
}

// The pointer aims into entries_, so a later set or append that makes the vector grow can leave it
// dangling. Null means the key is absent.
const Value* Dictionary::find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

// Order counts: the same pairs inserted in a different order compare unequal.
bool Dictionary::operator==(const Dictionary& other) const { return entries_ == other.entries_; }

namespace {

using Complaint = base::Err<std::string>;
using base::escaped;
using base::quoted;

// Peer text in a complaint is escaped and cut to this many characters.
constexpr std::size_t kExcerpt = 40;

// Element names come from the input too, so they are escaped and cut before they go into a
// message.
std::string tag(std::string_view name) {
  std::string out(1, '<');
  out += escaped(name, kExcerpt);
  out += '>';
  return out;
}

// Narrower than std::isspace, which also takes vertical tab and form feed and depends on the
// locale.
bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a view into the caller's buffer and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

// ---- reading ---------------------------------------------------------------

// The character content of a leaf element; an element inside it is refused.
base::Result<std::string, std::string> leaf_text(const pugi::xml_node& node) {
  // Text may arrive as several nodes: "a", a CDATA section "b" and then "c" are joined to "abc".
  // An element without children gives an empty string.
  std::string text;
  for (const auto& child : node.children()) {
    switch (child.type()) {
      case pugi::node_pcdata:
      case pugi::node_cdata:
        text += child.value();
        break;
      default:
        return Complaint{fmt::format("{} holds markup", tag(node.name()))};
    }
  }
  if (!base::utf8::is_valid(text)) return Complaint{fmt::format("{} is not valid UTF-8", tag(node.name()))};
  return text;
}

// The sign is taken off by hand and the digits are parsed as unsigned, so magnitudes up to 2^64 -
// 1 are accepted with either sign.
base::Result<Integer, std::string> parse_integer(std::string_view raw) {
  std::string_view s = trim(raw);
  Integer out;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    out.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Requiring a digit here refuses empty text, a lone sign and a doubled one such as "+-5".
  if (s.empty() || s.front() < '0' || s.front() > '9') {
    return Complaint{fmt::format("integer {} is not a number", quoted(trim(raw), kExcerpt))};
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out.magnitude);
  if (ec == std::errc::result_out_of_range) {
    return Complaint{fmt::format("integer {} is out of range", quoted(trim(raw), kExcerpt))};
  }
  // from_chars stops at the first character it cannot use: "0x10" parses as 0 with end at the x.
  // Comparing end with the end of the text catches that.
  if (ec != std::errc() || end != s.data() + s.size()) {
    return Complaint{fmt::format("integer {} is not a number", quoted(trim(raw), kExcerpt))};
  }
  // "-0" becomes plain zero; otherwise it would compare unequal to Integer::of(0), since equality
  // looks at both fields.
  if (out.magnitude == 0) out.negative = false;
  return out;
}

// Besides ordinary decimals, from_chars reads "inf" and "nan", the spellings format_real writes. A
// number too large for a double, such as "1e999", is refused by the ec test.
base::Result<double, std::string> parse_real(std::string_view raw) {
  std::string_view s = trim(raw);
  // from_chars takes no leading '+'.
  std::string_view digits = (!s.empty() && s.front() == '+') ? s.substr(1) : s;
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Complaint{fmt::format("real {} is not a number", quoted(s, kExcerpt))};
  }
  return v;
}

// The -1 also covers '=', so padding anywhere but at the end makes parse_data fail.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Each character shifts six bits into acc, and a byte is taken out as soon as eight are there. For
// "QUI=", Q and U (16, 20) make 1044 in 12 bits: the top eight give byte 65 and 4 stays behind. I
// (8) makes 264 in 10 bits, giving byte 66 and two zero bits left over.
base::Result<Data, std::string> parse_data(std::string_view raw) {
  std::string chars;
  for (char c : raw) {
    if (!is_xml_space(c)) chars.push_back(c);
  }
  std::size_t padding = 0;
  // A third '=' stays in chars and is refused by base64_value.
  while (!chars.empty() && chars.back() == '=' && padding < 2) {
    chars.pop_back();
    ++padding;
  }
  const Complaint bad{std::string("<data> is not base64")};
  // One character beyond a full group carries six bits, too few for a byte. Padding may be left
  // out, but if present it must complete a group of four: "QUI" and "QUI=" pass, "QUI==" does not.
  if (chars.size() % 4 == 1) return bad;
  if (padding != 0 && (chars.size() + padding) % 4 != 0) return bad;
  Data out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : chars) {
    int v = base64_value(c);
    if (v < 0) return bad;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Dropping the bits already used leaves just the remainder for the final test: "QUJ" ends
      // with acc at 1 and is refused.
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits of the last group must be zero, or two texts would decode alike.
  if (acc != 0) return bad;
  return out;
}

// Takes exactly n ASCII digits, so a sign, a space or text that ends too early gives nullopt.
std::optional<int> fixed_digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

base::Result<Date, std::string> parse_date(std::string_view raw) {
  using namespace std::chrono;
  std::string_view s = trim(raw);
  const Complaint bad{fmt::format("date {} is not YYYY-MM-DDTHH:MM:SSZ", quoted(s, kExcerpt))};
  // The length is tested first, which keeps the fixed indexes after it in bounds.
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || s[19] != 'Z') {
    return bad;
  }
  auto y = fixed_digits(s, 0, 4), mo = fixed_digits(s, 5, 2), d = fixed_digits(s, 8, 2);
  auto h = fixed_digits(s, 11, 2), mi = fixed_digits(s, 14, 2), se = fixed_digits(s, 17, 2);
  // Seconds stop at 59, so a leap second written as 60 is refused. Month and day ranges are left
  // to ymd.ok().
  if (!y || !mo || !d || !h || !mi || !se || *h > 23 || *mi > 59 || *se > 59) return bad;
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Catches days the calendar lacks: 2023-02-29 is refused, 2024-02-29 passes.
  if (!ymd.ok()) return bad;
  return Date{sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*se}};
}

// Element children of a container; text other than white space is refused.
base::Result<std::vector<pugi::xml_node>, std::string> element_children(const pugi::xml_node& node) {
  // The nodes are handles into the pugixml document and are usable just as long as it lives.
  std::vector<pugi::xml_node> out;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_element) {
      out.push_back(child);
    } else if ((child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) &&
               !is_blank(child.value())) {
      return Complaint{fmt::format("text inside {}", tag(node.name()))};
    }
  }
  return out;
}

// The value directly under the root has depth 1, so 64 nested arrays pass and a 65th is refused.
// The limit also bounds how much stack the recursion can use.
base::Result<Value, std::string> read_value(const pugi::xml_node& node, int depth) {
  if (depth > kMaxDepth) return Complaint{fmt::format("nesting deeper than {}", kMaxDepth)};
  std::string_view name = node.name();
  if (node.first_attribute() && name != "plist") {
    // Attributes mean nothing in a property list; a writer that adds them
    // speaks a different format.
    return Complaint{fmt::format("{} has attributes", tag(name))};
  }
  if (name == "dict") {
    auto children = element_children(node);
    if (!children) return Complaint{std::move(children).error()};
    Dictionary dict;
    const auto& nodes = *children;
    // A hash set keeps a message of many keys linear.
    std::unordered_set<std::string> seen;
    seen.reserve(nodes.size() / 2 + 1);
    // Children are taken in pairs with the key at the even index. The test for a missing value has
    // to come before nodes[i + 1] is touched.
    for (std::size_t i = 0; i < nodes.size(); i += 2) {
      if (std::string_view(nodes[i].name()) != "key") {
        return Complaint{fmt::format("{} where a <key> belongs", tag(nodes[i].name()))};
      }
      auto key = leaf_text(nodes[i]);
      if (!key) return Complaint{std::move(key).error()};
      if (i + 1 == nodes.size()) return Complaint{fmt::format("key {} without a value", quoted(*key, kExcerpt))};
      // insert copies the key, so *key is still whole for the complaint and for the move into
      // append. Passing this test is what entitles the code to call append instead of set.
      if (!seen.insert(*key).second) return Complaint{fmt::format("duplicate key {}", quoted(*key, kExcerpt))};
      auto value = read_value(nodes[i + 1], depth + 1);
      if (!value) return value;
      dict.append(std::move(*key), std::move(*value));
    }
    return Value(std::move(dict));
  }
  if (name == "array") {
    auto children = element_children(node);
    if (!children) return Complaint{std::move(children).error()};
    Array array;
    for (const auto& child : *children) {
      auto value = read_value(child, depth + 1);
      if (!value) return value;
      array.push_back(std::move(*value));
    }
    return Value(std::move(array));
  }
  if (name == "true" || name == "false") {
    // The parser keeps white space, so even a single space between the tags counts as content and
    // is refused.
    if (node.first_child()) return Complaint{fmt::format("{} is not empty", tag(name))};
    return Value(name == "true");
  }
  // This runs before the name is known to be a valid one, so an unknown element with child
  // elements is reported as holding markup, not as unknown.
  auto text = leaf_text(node);
  if (!text) return Complaint{std::move(text).error()};
  // Strings are taken untrimmed, while the number and date parsers trim for themselves.
  if (name == "string") return Value(std::move(*text));
  if (name == "integer") {
    auto i = parse_integer(*text);
    if (!i) return Complaint{std::move(i).error()};
    return Value(*i);
  }
  if (name == "real") {
    auto r = parse_real(*text);
    if (!r) return Complaint{std::move(r).error()};
    return Value(*r);
  }
  if (name == "data") {
    auto d = parse_data(*text);
    if (!d) return Complaint{std::move(d).error()};
    return Value(std::move(*d));
  }
  if (name == "date") {
    auto d = parse_date(*text);
    if (!d) return Complaint{std::move(d).error()};
    return Value(*d);
  }
  return Complaint{fmt::format("unknown element {}", tag(name))};
}

// ---- writing ---------------------------------------------------------------

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Characters XML 1.0 allows: tab, line feed, carriage return, U+0020 and up
// except the surrogates (already invalid UTF-8) and U+FFFE, U+FFFF.
bool xml_allows(char32_t c) {
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
  return c != 0xFFFE && c != 0xFFFF;
}

// On a complaint, out keeps whatever was appended before the bad character; write then returns the
// complaint and drops the partial document.
base::Result<void, std::string> append_escaped(std::string& out, std::string_view text) {
  base::utf8::Cursor cursor(text);
  while (auto cp = cursor.next()) {
    if (!cp->valid) return Complaint{std::string("text is not valid UTF-8")};
    if (!xml_allows(cp->value)) {
      return Complaint{fmt::format("text holds U+{:04X}, which XML cannot carry",
                                   static_cast<std::uint32_t>(cp->value))};
    }
    switch (cp->value) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      // XML forbids the sequence "]]>" in plain text, and escaping each '>' rules it out.
      case '>': out += "&gt;"; break;
      // A bare carriage return would come back as a line feed.
      case '\r': out += "&#13;"; break;
      // The original bytes are copied, so multi-byte characters pass through unchanged.
      default: out += text.substr(cp->offset, cp->length);
    }
  }
  return base::ok;
}

// Three bytes form a 24-bit number that is cut into four six-bit indexes. The bytes 65, 66 make
// 0x414200, whose first three indexes are 16, 20 and 8, giving "QUI=".
std::string base64(const base::Bytes& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // The missing bytes count as zero, which leaves the unused low bits zero as parse_data demands.
  if (rest > 0) {
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string format_date(const Date& d) {
  using namespace std::chrono;
  // floor rounds towards the past, which matters before 1970: one second before the epoch gives
  // 1969-12-31 and 23:59:59, where truncation would give the wrong day.
  auto day = floor<days>(d.time);
  year_month_day ymd{day};
  hh_mm_ss hms{d.time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The sign of a NaN is dropped.
std::string format_real(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Shortest text that reads back as the same double.
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  // The shortest form of a double is far below 64 characters, so the empty string is just a
  // fallback.
  return std::string(buf.data(), ec == std::errc() ? end : buf.data());
}

// indent is both the number of tabs and the nesting level being checked. Each branch finishes its
// own line, so the next value can start with its padding.
base::Result<void, std::string> write_value(std::string& out, const Value& value, int indent) {
  if (indent > kMaxDepth) return Complaint{fmt::format("nesting deeper than {}", kMaxDepth)};
  const std::string pad(static_cast<std::size_t>(indent), '\t');
  out += pad;
  if (const auto* s = value.get<std::string>()) {
    out += "<string>";
    // Nothing is added inside the element, because the reader would keep extra white space as part
    // of the string.
    SW_TRY_VOID(append_escaped(out, *s));
    out += "</string>\n";
  } else if (const auto* i = value.get<Integer>()) {
    // A caller can build an Integer that is negative with magnitude zero; it is written as "0".
    out += fmt::format("<integer>{}{}</integer>\n", i->negative && i->magnitude ? "-" : "", i->magnitude);
  } else if (const auto* b = value.get<bool>()) {
    out += *b ? "<true/>\n" : "<false/>\n";
  } else if (const auto* r = value.get<double>()) {
    out += fmt::format("<real>{}</real>\n", format_real(*r));
  } else if (const auto* d = value.get<Data>()) {
    out += fmt::format("<data>{}</data>\n", base64(d->bytes));
  } else if (const auto* t = value.get<Date>()) {
    out += fmt::format("<date>{}</date>\n", format_date(*t));
  } else if (const auto* a = value.get<Array>()) {
    if (a->empty()) {
      out += "<array/>\n";
      return base::ok;
    }
    out += "<array>\n";
    for (const auto& item : *a) SW_TRY_VOID(write_value(out, item, indent + 1));
    out += pad + "</array>\n";
  } else if (const auto* dict = value.get<Dictionary>()) {
    if (dict->size() == 0) {
      out += "<dict/>\n";
      return base::ok;
    }
    out += "<dict>\n";
    for (const auto& e : dict->entries()) {
      // The key sits one tab deeper than its dict, and the call with indent + 1 puts the value on
      // the same column.
      out += pad + "\t<key>";
      SW_TRY_VOID(append_escaped(out, e.key));
      out += "</key>\n";
      SW_TRY_VOID(write_value(out, e.value, indent + 1));
    }
    out += pad + "</dict>\n";
  }
  return base::ok;
}

}  // namespace

base::Result<Value, std::string> read(std::string_view xml) {
  pugi::xml_document doc;
  // White-space text is kept so that <string>  </string> keeps its spaces;
  // containers skip it themselves. Fragment mode keeps text and extra roots
  // at the top level, so that they can be refused rather than dropped.
  constexpr unsigned kOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                                pugi::parse_ws_pcdata | pugi::parse_doctype | pugi::parse_fragment;
  // Naming the encoding keeps pugixml from guessing another one from the first bytes.
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), kOptions, pugi::encoding_utf8);
  if (!parsed) {
    return Complaint{fmt::format("XML error at byte {}: {}", parsed.offset, parsed.description())};
  }
  pugi::xml_node root;
  for (const auto& child : doc.children()) {
    switch (child.type()) {
      case pugi::node_element:
        if (root) return Complaint{std::string("more than one root element")};
        root = child;
        break;
      case pugi::node_doctype:
        // An internal subset could declare entities; nothing here reads them,
        // and a document that brings its own is not a property list.
        if (std::string_view(child.value()).find('[') != std::string_view::npos) {
          return Complaint{std::string("DOCTYPE with an internal subset")};
        }
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        if (!is_blank(child.value())) return Complaint{std::string("text outside the root element")};
        break;
      default:
        break;
    }
  }
  // root stays a null handle, which tests false, when the document has no element at all.
  if (!root || std::string_view(root.name()) != "plist") return Complaint{std::string("no <plist> root element")};
  auto children = element_children(root);
  if (!children) return Complaint{std::move(children).error()};
  if (children->size() != 1) return Complaint{std::string("<plist> must hold exactly one value")};
  // Text is copied into the Value tree, so the result stays valid after doc is destroyed.
  return read_value(children->front(), 1);
}

// kHeader leaves the plist element open, and the closing tag is added once the value has been
// written.
base::Result<std::string, std::string> write(const Value& value) {
  std::string out(kHeader);
  SW_TRY_VOID(write_value(out, value, 0));
  out += "</plist>\n";
  return out;
}

}  // namespace usbmux::plist
