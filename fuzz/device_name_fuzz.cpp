// Device names arrive from the network; the cleaned name goes to the window,
// notifications and display names. Dates are read back from files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "host_core/calendar.hpp"
#include "host_core/names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const std::string name = host_core::names::clean_device_name(raw);
  if (!base::utf8::is_valid(name)) std::abort();
  if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) std::abort();
  if (name.find("  ") != std::string::npos) std::abort();
  base::utf8::Cursor cursor(name);
  while (auto cp = cursor.next()) {
    if (base::utf8::is_control(cp->value) || cp->value == U'_') std::abort();
    if (cp->value != U' ' && base::utf8::is_white_space(cp->value)) std::abort();
  }

  if (auto date = host_core::calendar::Date::parse(raw)) {
    if (date->text() != raw) std::abort();
  }
  return 0;
}
