/*
 * Turns the text ids of devices into keys, digits or an orientation, and gives none for text that
 * does not fit. Prefix and length are checked before the digits are read, so a malformed id is
 * refused whole and never read in part. The functions keep no state and can be called in any
 * order.
 */
#include "host_app/menu.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace host_app::menu {

namespace {

constexpr std::string_view kConnect = "connect:";
constexpr std::string_view kNet = "net:";
constexpr std::string_view kUsb = "usb:";
constexpr std::string_view kForget = "forget:";
constexpr std::size_t kNetDigits = 16;
constexpr std::size_t kKeyDigits = 64;

// 0-15, or -1 for anything that is not a hexadecimal digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return hex_value(c) >= 0; });
}

// Read by hand: strtoull would also take leading spaces and a minus sign,
// and from_chars refuses the plus sign the id may carry.
std::optional<std::uint64_t> read_net_digits(std::string_view digits) {
  // The plus sign takes one of the 16 places, so "+fffffffffffffff" leaves 15 digits.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const int v = hex_value(c);
    if (v < 0) return std::nullopt;
    // Each digit moves the value up four bits: "4d2" goes 4, 0x4d, 0x4d2. The caller's fixed 16
    // places fill 64 bits at most, so no digit is shifted out.
    value = (value << 4) | static_cast<std::uint64_t>(v);
  }
  return value;
}

}  // namespace

std::optional<devices::DeviceKey> parse_connect_id(std::string_view id) {
  if (id.size() < kConnect.size() + kNet.size() || !id.starts_with(kConnect)) return std::nullopt;
  const std::string_view rest = id.substr(kConnect.size());
  if (rest.starts_with(kNet)) {
    // 8 + 4 + 16, so exactly 28 bytes.
    if (id.size() != kConnect.size() + kNet.size() + kNetDigits) return std::nullopt;
    const auto value = read_net_digits(rest.substr(kNet.size()));
    if (!value) return std::nullopt;
    return devices::DeviceKey::network(*value);
  }
  // An empty identity is refused; anything else is taken as it is.
  if (rest.starts_with(kUsb) && rest.size() > kUsb.size()) {
    return devices::DeviceKey::usb(std::string(rest.substr(kUsb.size())));
  }
  return std::nullopt;
}

bool is_key_digits(std::string_view text) { return text.size() == kKeyDigits && all_hex(text); }

std::optional<std::string_view> forget_key(std::string_view id) {
  if (!id.starts_with(kForget)) return std::nullopt;
  const std::string_view digits = id.substr(kForget.size());
  if (!is_key_digits(digits)) return std::nullopt;
  // A view into the caller's text, valid only as long as that text is.
  return digits;
}

std::optional<protocol::orientation::Orientation> orientation_of(std::string_view word) {
  if (word == "landscape") return protocol::orientation::Orientation::Landscape;
  if (word == "portrait") return protocol::orientation::Orientation::Portrait;
  return std::nullopt;
}

}  // namespace host_app::menu
