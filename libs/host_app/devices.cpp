#include "host_app/devices.hpp"

namespace host_app::devices {

std::string_view link_word(Link link) {
  switch (link) {
    case Link::Wifi:
      return "wifi";
    case Link::Usb:
      return "usb";
    case Link::Adb:
      return "adb";
  }
  return "wifi";
}

std::optional<Link> link_from_word(std::string_view word) {
  for (Link link : {Link::Wifi, Link::Usb, Link::Adb}) {
    if (word == link_word(link)) return link;
  }
  return std::nullopt;
}

}  // namespace host_app::devices
