// The page's device ids are checked by hand; a plain reference reading of
// the same rules must agree on every text, and what an id decodes to must
// write back as an id that decodes the same.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "host_app/app_state.hpp"
#include "host_app/menu.hpp"

namespace {

bool hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::optional<host_app::devices::DeviceKey> reference_connect(const std::string& id) {
  if (id.compare(0, 12, "connect:net:") == 0 && id.size() == 28) {
    std::string digits = id.substr(12);
    if (digits[0] == '+') digits.erase(0, 1);
    for (char c : digits) {
      if (!hex(c)) return std::nullopt;
    }
    return host_app::devices::DeviceKey::network(std::strtoull(digits.c_str(), nullptr, 16));
  }
  if (id.compare(0, 12, "connect:usb:") == 0 && id.size() > 12) {
    return host_app::devices::DeviceKey::usb(id.substr(12));
  }
  return std::nullopt;
}

bool reference_digits(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!hex(c)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::string& id : {text, "connect:net:" + text, "connect:usb:" + text, "forget:" + text}) {
    const auto key = host_app::menu::parse_connect_id(id);
    FUZZ_CHECK(key == reference_connect(id));
    if (key) FUZZ_CHECK(host_app::menu::parse_connect_id(host_app::view::connect_id(*key)) == key);

    const auto forget = host_app::menu::forget_key(id);
    const bool is_forget = id.compare(0, 7, "forget:") == 0 && reference_digits(std::string_view(id).substr(7));
    FUZZ_CHECK(forget.has_value() == is_forget);
    if (forget) FUZZ_CHECK(*forget == std::string_view(id).substr(7));
    FUZZ_CHECK(host_app::menu::is_key_digits(id) == reference_digits(id));
  }
  return 0;
}
