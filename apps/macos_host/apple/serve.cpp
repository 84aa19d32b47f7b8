#include "macos_host/apple/serve.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace macos_host::apple::serve {
namespace {

// The name without Unicode white space at either end.
std::string_view trimmed(std::string_view name) {
  std::size_t start = name.size();
  std::size_t end = 0;
  base::utf8::Cursor cursor(name);
  while (auto cp = cursor.next()) {
    if (cp->valid && base::utf8::is_white_space(cp->value)) continue;
    start = std::min(start, cp->offset);
    end = cp->offset + cp->length;
  }
  return start >= end ? std::string_view() : name.substr(start, end - start);
}

}  // namespace

base::Result<VirtualDisplays::Display, VirtualDisplays::Error> VirtualDisplays::create(
    const host_core::display_lease::PanelMode& mode, std::string_view device_name) {
  const std::string_view name = trimmed(device_name);
  const std::string base_name =
      name.empty() ? fmt::format("KIVORA ({}x{})", mode.display_width, mode.display_height) : fmt::format("KIVORA - {}", name);
  std::string candidate = base_name;
  for (unsigned n = 2; std::find(names_.begin(), names_.end(), candidate) != names_.end(); ++n)
    candidate = fmt::format("{} {}", base_name, n);
  auto display = Display::create(mode.display_width, mode.display_height, mode.refresh_millihertz, candidate);
  if (!display) return base::Err{std::move(display).error()};
  names_.push_back(std::move(candidate));
  return std::move(display).value();
}

void VirtualDisplays::remove(Display display) {
  std::erase(names_, display.name());
  // Dropping the display releases it.
}

}  // namespace macos_host::apple::serve
