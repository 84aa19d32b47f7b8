#include "account/link.hpp"

#include <chrono>

#include "account/firebase.hpp"
#include "base/utf8.hpp"

namespace account::link {
namespace {

constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kCodeDigits = 6;

}  // namespace

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool canonical(std::string_view text, std::size_t length) {
  const auto bytes = firebase::from_base64url(text);
  return bytes && bytes->size() == length && firebase::base64url(*bytes) == text;
}

std::optional<LinkTicket> LinkTicket::from_qr(std::string_view text) {
  text = base::utf8::trim_white_space(text);
  if (text.starts_with(kLinkPagePrefix)) text.remove_prefix(kLinkPagePrefix.size());
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view id = text.substr(0, dot);
  const std::string_view secret = text.substr(dot + 1);
  if (!canonical(id, kIdBytes) || !canonical(secret, kSecretBytes)) return std::nullopt;
  return LinkTicket{std::string(id), std::string(secret)};
}

std::optional<LinkApproval> LinkApproval::parse(std::string_view text) {
  std::string digits;
  bool only_digits = true;
  base::utf8::Cursor cursor(text);
  while (auto cp = cursor.next()) {
    if (cp->valid && (cp->value == U'-' || base::utf8::is_white_space(cp->value))) continue;
    if (!cp->valid || cp->value < U'0' || cp->value > U'9') only_digits = false;
    if (digits.size() > kCodeDigits) break;  // too long for a code already
    digits.append(text.substr(cp->offset, cp->length));
  }
  if (only_digits && digits.size() == kCodeDigits) return code(std::move(digits));
  if (auto ticket = LinkTicket::from_qr(text)) return LinkApproval::ticket(std::move(*ticket));
  return std::nullopt;
}

}  // namespace account::link
