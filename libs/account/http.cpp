/*
 * Decodes chunked HTTP bodies and prints network errors as quoted, escaped text. The decoder
 * alternates between reading a size line and copying that many bytes, until a size of zero ends
 * it; whatever follows that line is ignored. A bad size or a body cut short gives nothing, not the
 * part read so far.
 */
#include "account/http.hpp"

#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "base/utf8.hpp"

namespace account::http {
namespace {

// Takes hex digits of either case after at most one "+"; an empty text or a lone "+" is refused.
std::optional<std::uint64_t> parse_chunk_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tested before the shift, which would otherwise drop the top four bits: sixteen "f" digits
    // fit, a seventeenth is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    value = value << 4 | digit;
  }
  return value;
}

}  // namespace

std::string HttpError::debug() const {
  std::string out = "Network(\"";
  base::utf8::Cursor cursor(message_);
  while (auto cp = cursor.next()) {
    const char32_t c = cp->valid ? cp->value : base::utf8::kReplacement;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (base::utf8::is_control(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          base::utf8::append(out, c);
        }
    }
  }
  out += "\")";
  return out;
}

std::ostream& operator<<(std::ostream& out, const HttpError& e) { return out << e.debug(); }

std::optional<base::Bytes> unchunk(base::ByteSpan body) {
  static constexpr std::string_view kCrLf = "\r\n";
  const std::string_view text = base::as_chars(body);
  base::Bytes out;
  std::size_t pos = 0;
  for (;;) {
    // The subtraction cannot wrap, because pos moves past a chunk only after the check below found
    // room for it.
    if (text.size() - pos < 2) return std::nullopt;
    const std::size_t line_end = text.find(kCrLf, pos);
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(pos, line_end - pos);
    if (!base::utf8::is_valid(line)) return std::nullopt;
    line = line.substr(0, line.find(';'));
    const auto size = parse_chunk_size(base::utf8::trim_white_space(line));
    if (!size) return std::nullopt;
    if (*size == 0) return out;
    pos = line_end + kCrLf.size();
    // The chunk's data and its closing two bytes (not checked) must follow.
    const std::size_t left = text.size() - pos;
    // Compared in this order so that the subtraction cannot wrap, and before the size is narrowed:
    // size 5 with 6 bytes left fails.
    if (*size > left || left - *size < 2) return std::nullopt;
    const auto chunk = body.subspan(pos, static_cast<std::size_t>(*size));
    out.insert(out.end(), chunk.begin(), chunk.end());
    pos += static_cast<std::size_t>(*size) + 2;
  }
}

}  // namespace account::http
