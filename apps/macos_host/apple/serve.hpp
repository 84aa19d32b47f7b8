#pragma once
// The session host's side of the display pool: the factory that names the
// virtual displays it makes and removes them again. The pool serialises its
// calls, so a factory is used by one thread at a time.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "host_core/display_lease.hpp"
#include "macos_host/apple/virtual_display.hpp"

namespace macos_host::apple::serve {

class VirtualDisplays {
 public:
  using Display = virtual_display::VirtualDisplay;
  using Error = virtual_display::VirtualDisplayError;

  // A display for the panel, named "KIVORA - {name}" (the name trimmed of
  // white space) or "KIVORA ({w}x{h})" without one, with " 2", " 3" ...
  // added while a live display of this factory has the name.
  base::Result<Display, Error> create(const host_core::display_lease::PanelMode& mode, std::string_view device_name);
  void remove(Display display);

  // The names of the live displays, in creation order.
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

static_assert(host_core::display_lease::DisplayFactory<VirtualDisplays>);

}  // namespace macos_host::apple::serve
