#pragma once
// The devices the control loop can reach now, one entry per sighting and link:
// the devices that answered the LAN search, the cable watchers' listings and
// the devices set up for the cable on this computer.
//
// A DeviceList lives in the control loop and is used on its thread only; every
// answer is a copy. Time comes in as explicit instants of the steady clock.

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host_app/problem.hpp"
#include "transport/device_discovery.hpp"
#include "transport/net.hpp"
#include "usb_host/watch.hpp"

namespace host_app::devices {

using Instant = std::chrono::steady_clock::time_point;
using transport::device_discovery::DiscoveredDevice;

// How a device is reached; the words are those of the settings file and the
// window.
enum class Link : std::uint8_t { Wifi = 0, Usb = 1, Adb = 2 };

// "wifi", "usb", "adb".
std::string_view link_word(Link link);
// The link of an exact word; none for any other.
std::optional<Link> link_from_word(std::string_view word);

// A device found now: on the network by its discovery id, or on a cable by
// its listing identity. Every network key orders before every cable key;
// network keys by id, cable keys byte by byte.
class DeviceKey {
 public:
  static DeviceKey network(std::uint64_t discovery_id) { return DeviceKey(discovery_id); }
  static DeviceKey usb(std::string identity) { return DeviceKey(std::move(identity)); }

  const std::uint64_t* network_id() const { return std::get_if<std::uint64_t>(&v_); }
  const std::string* usb_identity() const { return std::get_if<std::string>(&v_); }

  // What log lines show: Network(123) or Usb("…") with quotes, backslashes
  // and control characters escaped.
  std::string debug() const;

  friend auto operator<=>(const DeviceKey&, const DeviceKey&) = default;
  friend bool operator==(const DeviceKey&, const DeviceKey&) = default;

 private:
  explicit DeviceKey(std::uint64_t id) : v_(id) {}
  explicit DeviceKey(std::string identity) : v_(std::move(identity)) {}
  std::variant<std::uint64_t, std::string> v_;
};

inline std::ostream& operator<<(std::ostream& out, const DeviceKey& key) { return out << key.debug(); }

// One device as a cable watcher lists it.
struct UsbListing {
  usb_host::watch::DeviceStatus status;
  std::string id;  // accessory: its USB identity; iPad or iPhone: "usbmux:" and its serial
  std::string label;
  std::string stream_label;  // the name its cable streams carry
  std::optional<std::string> usb_serial;
  std::optional<std::string> instance_id;  // what a cable set-up names it by

  bool operator==(const UsbListing&) const = default;
};

// The cable state of an entry.
struct UsbState {
  enum class Kind : std::uint8_t { Ready, CableLinkOpen, DriverInstalling, CableSetupFailed, Failed };
  Kind kind = Kind::Ready;
  std::string text;  // CableSetupFailed and Failed only

  // None for a device the window never shows (no accessory support).
  static std::optional<UsbState> of(const usb_host::watch::DeviceStatus& status);

  bool operator==(const UsbState&) const = default;
};

// A device's panel as its search answer gave it.
struct Panel {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t refresh_mhz = 0;

  bool operator==(const Panel&) const = default;
};

// What the window offers for an entry.
enum class DeviceAction : std::uint8_t { Connect, Repair, AllowOnDevice, UseCable, NoAction };

// "connect", "repair", "allowOnDevice", "useCable", "none".
std::string_view action_word(DeviceAction action);

// One sighting of one device on one link. Cable entries fill the USB fields,
// network entries the search answer's.
struct DeviceEntry {
  std::optional<UsbState> usb_state;
  std::string name;
  std::string model;
  DeviceKey key = DeviceKey::network(0);
  std::optional<std::string> stream_label;
  std::optional<std::string> usb_serial;
  std::optional<std::string> instance_id;
  bool set_up_for_cable = false;
  std::optional<Panel> panel;
  std::optional<std::uint8_t> battery;
  Link link = Link::Wifi;
  std::optional<transport::net::IpAddr> address;

  // What keeps the cable entry from connecting now; none when nothing does.
  std::optional<problem::Problem> usb_problem() const;
  DeviceAction action() const;

  bool operator==(const DeviceEntry&) const = default;
};

// The answer to "which device would a cable set-up be for".
struct CableTarget {
  std::string name;
  std::string instance_id;
  bool set_up_for_cable = false;

  bool operator==(const CableTarget&) const = default;
};

// A network device stays listed while fewer than this many whole seconds
// have passed since its last answer.
inline constexpr std::chrono::seconds kNetworkExpiry{7};

class DeviceList {
 public:
  // Expires old network devices, then stores each answer with `now` (the
  // stored answer is always the latest). Changed when a device expired, is
  // new, or differs in any field from its stored answer.
  bool network_seen(const std::vector<DiscoveredDevice>& devices, Instant now);
  // Drops network devices last seen 7 whole seconds or more before `now`;
  // whether any went.
  bool expire(Instant now);
  // Replace a watcher's list or the bindings; changed when the new list
  // differs from the old one in length or in any field, in order.
  bool usb_changed(std::vector<UsbListing> listings);
  bool usbmux_changed(std::vector<UsbListing> listings);
  bool cable_bindings_changed(std::vector<std::string> bindings);

  // Cable entries (accessory then usbmux listings, by name then key), then
  // network entries the same way; rebuilt on every call.
  std::vector<DeviceEntry> entries() const;
  std::optional<DeviceEntry> find(const DeviceKey& key) const;
  // The network entry of that id, only when it answered from exactly that
  // address (an IPv4 address never matches an IPv6 one).
  std::optional<DeviceEntry> network_device(std::uint64_t discovery_id, const transport::net::IpAddr& address) const;
  // The first entry whose cable streams carry `label`.
  std::optional<DeviceEntry> usb_device_labelled(std::string_view label) const;
  // None for network keys, "usbmux:" keys, unlisted keys and entries without
  // an instance id.
  std::optional<CableTarget> cable_target(const DeviceKey& key) const;

 private:
  struct Seen {
    DiscoveredDevice device;
    Instant at;
  };

  std::vector<UsbListing> usb_;
  std::vector<UsbListing> usbmux_;
  std::vector<std::string> cable_bindings_;
  std::map<std::uint64_t, Seen> network_;
};

}  // namespace host_app::devices
