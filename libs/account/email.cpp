#include "account/email.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <cstdint>

#include "base/utf8.hpp"

namespace account::email {
namespace {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// The text without the white space at its ends; `text` is valid UTF-8.
std::string_view trimmed(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  base::utf8::Cursor cursor(text);
  while (auto cp = cursor.next()) {
    if (is_white_space(cp->value)) continue;
    if (begin == text.size()) begin = cp->offset;
    end = cp->offset + cp->length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

// `text` is valid UTF-8. ICU measures in 32 bits: a text longer than that,
// far beyond any address, is given back unchanged.
std::string lower_cased(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

bool has_white_space(std::string_view text) {
  base::utf8::Cursor cursor(text);
  while (auto cp = cursor.next()) {
    if (is_white_space(cp->value)) return true;
  }
  return false;
}

}  // namespace

std::string normalized(std::string_view text) {
  if (!base::utf8::is_valid(text)) return normalized(base::utf8::to_valid(text));
  return lower_cased(trimmed(text));
}

bool is_address(std::string_view text) {
  if (!base::utf8::is_valid(text)) return false;
  const std::string_view bare = trimmed(text);
  // Lower-casing gives each code point at least one byte, so a text of four
  // times the limit cannot come under it.
  if (bare.size() >= 4 * kMaxAddressBytes) return false;
  const std::string address = lower_cased(bare);
  if (address.size() >= kMaxAddressBytes) return false;
  if (has_white_space(address)) return false;
  const std::size_t at = address.find('@');
  if (at == std::string::npos || at == 0) return false;
  const std::string_view domain = std::string_view(address).substr(at + 1);
  if (domain.find('@') != std::string_view::npos) return false;
  const std::size_t dot = domain.rfind('.');
  return dot != std::string_view::npos && dot != 0 && dot != domain.size() - 1;
}

}  // namespace account::email
