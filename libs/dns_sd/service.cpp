/*
 * Turns a host's identity into the values announced over DNS-SD, and reads TXT records back into
 * pairs. Advertisement::host derives both the instance label and the TXT pairs from one host name,
 * but cleans it by different routes. encode_txt refuses the whole record when a limit is broken,
 * whereas parse_txt drops what it can't use and keeps the rest. The functions share no state
 * beyond the size limits at the top.
 */
#include "dns_sd/service.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

#include "base/utf8.hpp"
#include "transport/discovery.hpp"

namespace dns_sd {
namespace {

constexpr std::size_t kMaxInstanceBytes = 63;
constexpr std::size_t kMaxTxtEntryBytes = 255;
constexpr std::size_t kMaxTxtRecordBytes = 1300;
constexpr std::size_t kMaxParsedPairs = 16;
constexpr std::size_t kMaxParsedValueBytes = 200;

// Byte range of `text` without Unicode white space at the ends.
std::string_view trim(std::string_view text, bool front, bool back) {
  // The end moves only at a character that isn't white space, so text of nothing but spaces is
  // emptied through begin and needs front. Invalid bytes count as text and are kept.
  std::size_t begin = 0, end = text.size();
  base::utf8::Cursor c(text);
  bool leading = front;
  while (auto cp = c.next()) {
    const bool space = cp->valid && base::utf8::is_white_space(cp->value);
    if (leading && space) {
      begin = cp->offset + cp->length;
      continue;
    }
    leading = false;
    if (!space) end = cp->offset + cp->length;
  }
  if (!back) end = text.size();
  if (end < begin) end = begin;
  return text.substr(begin, end - begin);
}

}  // namespace

DnsSdError DnsSdError::os(int error) {
  return {Kind::kOs, std::strerror(error), error};
}

std::string_view DnsSdError::kind_name() const {
  switch (kind) {
    case Kind::kInvalidInput: return "invalid input";
    case Kind::kOther: return "other";
    case Kind::kOs: return "os";
  }
  return "other";
}

std::string SocketAddressV4::to_string() const {
  return fmt::format("{}.{}.{}.{}:{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF, port);
}

std::string instance_name(std::string_view host_name, std::string_view fallback) {
  std::string replaced;
  replaced.reserve(host_name.size());
  base::utf8::Cursor c(host_name);
  while (auto cp = c.next()) {
    if (!cp->valid) {
      base::utf8::append(replaced, base::utf8::kReplacement);
      continue;
    }
    const char32_t ch = cp->value;
    // full_name() joins the labels with plain full stops and no escaping, so a full stop inside
    // the instance would look like a label boundary.
    if (base::utf8::is_control(ch) || ch == U'\\' || ch == U'.')
      replaced.push_back(' ');
    else
      replaced.append(host_name.substr(cp->offset, cp->length));
  }
  std::string_view name = trim(replaced, true, true);
  // The cut can leave a space at the new end, so the back is trimmed again; the front already
  // starts with text. With 62 ASCII bytes and a two-byte character, 62 bytes remain.
  if (name.size() > kMaxInstanceBytes) name = trim(base::utf8::cut_at_boundary(name, kMaxInstanceBytes), false, true);
  if (name.empty()) return std::string(fallback);
  return std::string(name);
}

TxtPairs host_txt(std::uint64_t host_id, std::string_view host_name, std::uint8_t os_code) {
  TxtPairs pairs;
  pairs.emplace_back("v", "6");
  pairs.emplace_back("id", fmt::format("{:016x}", host_id));
  switch (os_code) {
    case Advertisement::kWindows: pairs.emplace_back("os", "windows"); break;
    case Advertisement::kMacos: pairs.emplace_back("os", "macos"); break;
    case Advertisement::kLinux: pairs.emplace_back("os", "linux"); break;
    default: break;  // no "os" pair for an unknown system
  }
  pairs.emplace_back("name", transport::discovery::sanitize_host_name(host_name));
  return pairs;
}

Advertisement Advertisement::host(std::uint64_t host_id, std::string_view host_name, std::uint8_t os_code,
                                  std::uint16_t port) {
  Advertisement ad;
  ad.instance = instance_name(host_name, "Sidewell host");
  ad.txt = host_txt(host_id, host_name, os_code);
  ad.service_type = "_sidewell._udp";
  ad.port = port;
  return ad;
}

std::string Advertisement::full_name() const {
  return fmt::format("{}.{}.{}", instance, service_type, "local");
}

Result<base::Bytes> encode_txt(const TxtPairs& pairs) {
  base::Bytes record;
  for (const auto& [key, value] : pairs) {
    const std::size_t entry = key.size() + 1 + value.size();
    // The length goes into one byte, so this check must come before the cast below. A key of 3
    // bytes, "=" and a value of 251 make 255 and pass; one byte more is refused.
    if (entry > kMaxTxtEntryBytes)
      return base::Err{DnsSdError::invalid_input(
          fmt::format("the TXT entry {} is longer than 255 bytes", key))};
    record.push_back(static_cast<std::uint8_t>(entry));
    record.insert(record.end(), key.begin(), key.end());
    record.push_back('=');
    record.insert(record.end(), value.begin(), value.end());
  }
  // This size includes the length bytes: five full entries take 5 * 256 = 1280 bytes and fit, a
  // sixth doesn't.
  if (record.size() > kMaxTxtRecordBytes)
    return base::Err{DnsSdError::invalid_input("the TXT record is too long")};
  return record;
}

TxtPairs parse_txt(base::ByteSpan record) {
  TxtPairs pairs;
  std::size_t pos = 0;
  while (pos < record.size() && pairs.size() < kMaxParsedPairs) {
    const std::size_t len = record[pos++];
    // pos is at most record.size() here, so the subtraction can't wrap. A length beyond the end
    // stops the walk, as the start of the next entry is then unknown; pairs read so far are kept.
    if (len > record.size() - pos) break;
    const std::string_view entry = base::as_chars(record.subspan(pos, len));
    pos += len;
    if (!base::utf8::is_valid(entry)) continue;
    // Splits at the first "=", so "d=x=y" gives d and "x=y"; an entry with no "=" becomes a key
    // with an empty value, the same as "b=".
    const std::size_t eq = entry.find('=');
    const std::string_view key = eq == std::string_view::npos ? entry : entry.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : entry.substr(eq + 1);
    if (key.empty() || value.size() > kMaxParsedValueBytes) continue;
    pairs.emplace_back(std::string(key), std::string(value));
  }
  return pairs;
}

}  // namespace dns_sd
