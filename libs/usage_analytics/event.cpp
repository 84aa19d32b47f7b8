/*
 * Turns a transport or an event into its fixed text name, by a switch for the first and a table
 * for the second.
 */
#include "usage_analytics/event.hpp"

#include <iterator>

namespace usage_analytics {

std::string_view name(Transport transport) {
  switch (transport) {
    case Transport::Wifi: return "wifi";
    case Transport::UsbAndroid: return "usb_android";
    case Transport::UsbApple: return "usb_apple";
  }
  return "wifi";
}

std::string_view event_name(const Event& event) {
  static constexpr std::string_view kNames[] = {
      "app_opened",    "device_paired", "stream_started", "stream_ended",      "update_installed",
      "setup_started", "setup_driver",  "setup_finished", "setup_uninstalled",
  };
  // This checks only how many names there are; their order must follow the alternatives of Event,
  // because index() picks the entry.
  static_assert(std::size(kNames) == std::variant_size_v<Event>);
  return kNames[event.index()];
}

}  // namespace usage_analytics
