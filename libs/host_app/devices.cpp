/*
 * Stores the latest cable listings, cable bindings and network answers in a DeviceList and turns
 * them into DeviceEntry values on request. The update calls keep their input and report whether
 * anything differed, while entries() rebuilds the sorted list from that state. The lookups search
 * this fresh list, directly or through find(), so they share its order and filtering. An entry's
 * action() is derived in steps: watcher status, UsbState, problem, then what can be offered.
 */
#include "host_app/devices.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/quoted.hpp"
#include "usb_host/devices.hpp"

namespace host_app::devices {

using problem::Kind;
using problem::Problem;
using usb_host::watch::DeviceStatus;

std::string_view link_word(Link link) {
  switch (link) {
    case Link::Wifi: return "wifi";
    case Link::Usb: return "usb";
    case Link::Adb: return "adb";
  }
  return "wifi";
}

// Compares against link_word(), so both directions share one set of words; a Link added to the
// enum must also join this list to be parsed. Case and spaces count: "WiFi" and "wifi " give none.
std::optional<Link> link_from_word(std::string_view word) {
  for (Link link : {Link::Wifi, Link::Usb, Link::Adb}) {
    if (word == link_word(link)) return link;
  }
  return std::nullopt;
}

std::string DeviceKey::debug() const {
  if (const auto* id = network_id()) return fmt::format("Network({})", *id);
  return fmt::format("Usb({})", base::quoted(*usb_identity()));
}

// Kind means UsbState::Kind here, not the problem::Kind named at the top, because the member's
// class scope is searched first. A result of none makes entries() leave the device out.
std::optional<UsbState> UsbState::of(const DeviceStatus& status) {
  switch (status.kind) {
    case DeviceStatus::Kind::Ready: return UsbState{Kind::Ready, {}};
    case DeviceStatus::Kind::NoAccessorySupport: return std::nullopt;
    case DeviceStatus::Kind::LinkOpen: return UsbState{Kind::CableLinkOpen, {}};
    case DeviceStatus::Kind::DriverInstalling: return UsbState{Kind::DriverInstalling, {}};
    case DeviceStatus::Kind::NeedsCableSetup: return UsbState{Kind::CableSetupFailed, status.reason};
    case DeviceStatus::Kind::Problem: return UsbState{Kind::Failed, status.reason};
  }
  return std::nullopt;
}

std::string_view action_word(DeviceAction action) {
  switch (action) {
    case DeviceAction::Connect: return "connect";
    case DeviceAction::Repair: return "repair";
    case DeviceAction::AllowOnDevice: return "allowOnDevice";
    case DeviceAction::UseCable: return "useCable";
    case DeviceAction::NoAction: return "none";
  }
  return "none";
}

std::optional<Problem> DeviceEntry::usb_problem() const {
  if (!usb_state) return std::nullopt;
  switch (usb_state->kind) {
    case UsbState::Kind::Ready:
    case UsbState::Kind::CableLinkOpen: return std::nullopt;
    case UsbState::Kind::DriverInstalling: return Problem(Kind::UsbDriverInstalling);
    case UsbState::Kind::CableSetupFailed: return Problem(Kind::UsbCableSetup, usb_state->text);
    // The failure text decides the problem's kind here, unlike the fixed kinds above; action()
    // then switches on the result.
    case UsbState::Kind::Failed: return problem::usb_problem(usb_state->text);
  }
  return std::nullopt;
}

DeviceAction DeviceEntry::action() const {
  // Has to come before the problem check: an open cable link has no problem either, so it would
  // otherwise be offered Connect.
  if (usb_state && usb_state->kind == UsbState::Kind::CableLinkOpen) return DeviceAction::NoAction;
  const auto problem = usb_problem();
  if (!problem) return DeviceAction::Connect;
  switch (problem->kind()) {
    case Kind::UsbPrompt: return DeviceAction::AllowOnDevice;
    case Kind::UsbDebugging:
    case Kind::UsbDriverInstalling:
    case Kind::UsbUnavailable: return DeviceAction::NoAction;
    case Kind::UsbDriver: return DeviceAction::Repair;
    case Kind::UsbCableSetup: return DeviceAction::UseCable;
    default: return DeviceAction::Connect;
  }
}

namespace {

// Whole seconds from `then` to `now`; 0 when `now` is earlier.
std::chrono::seconds elapsed_whole(Instant then, Instant now) {
  if (now <= then) return std::chrono::seconds(0);
  // The cast drops the fraction, so 6.9 s counts as 6 and is still under the 7 s expiry.
  return std::chrono::duration_cast<std::chrono::seconds>(now - then);
}

bool by_name_then_key(const DeviceEntry& a, const DeviceEntry& b) {
  if (a.name != b.name) return a.name < b.name;
  return a.key < b.key;
}

// Leaves usb_state and stream_label empty: the entry therefore has no USB problem, its action is
// Connect, and label lookups pass over it.
DeviceEntry network_entry(const DiscoveredDevice& device) {
  DeviceEntry entry;
  entry.name = device.device_name;
  entry.model = device.device_model;
  entry.key = DeviceKey::network(device.device_id);
  entry.panel = Panel{device.panel_width, device.panel_height, device.refresh_millihertz};
  entry.battery = device.battery;
  entry.link = Link::Wifi;
  entry.address = device.address;
  return entry;
}

bool replace(std::vector<UsbListing>& stored, std::vector<UsbListing> listings) {
  // Compared before the move, which overwrites the old list.
  const bool changed = stored != listings;
  stored = std::move(listings);
  return changed;
}

}  // namespace

bool DeviceList::expire(Instant now) {
  return std::erase_if(network_,
                       [&](const auto& item) { return elapsed_whole(item.second.at, now) >= kNetworkExpiry; }) > 0;
}

bool DeviceList::network_seen(const std::vector<DiscoveredDevice>& devices, Instant now) {
  // Runs first, so a device that is past its expiry but answers in this batch is dropped and
  // inserted again as new, which counts as a change.
  bool changed = expire(now);
  for (const auto& device : devices) {
    auto [it, inserted] = network_.try_emplace(device.device_id, Seen{device, now});
    if (inserted) {
      changed = true;
      continue;
    }
    if (it->second.device != device) changed = true;
    // Stored even when equal, because the new time is what keeps the device from expiring. An id
    // repeated within one batch is compared with its previous answer, and the last one stays.
    it->second = Seen{device, now};
  }
  return changed;
}

bool DeviceList::usb_changed(std::vector<UsbListing> listings) { return replace(usb_, std::move(listings)); }

bool DeviceList::usbmux_changed(std::vector<UsbListing> listings) { return replace(usbmux_, std::move(listings)); }

bool DeviceList::cable_bindings_changed(std::vector<std::string> bindings) {
  const bool changed = cable_bindings_ != bindings;
  cable_bindings_ = std::move(bindings);
  return changed;
}

std::vector<DeviceEntry> DeviceList::entries() const {
  std::vector<DeviceEntry> cable;
  for (const auto* listings : {&usb_, &usbmux_}) {
    for (const auto& listing : *listings) {
      auto state = UsbState::of(listing.status);
      if (!state) continue;
      DeviceEntry entry;
      entry.usb_state = std::move(state);
      entry.name = listing.label;
      entry.key = DeviceKey::usb(listing.id);
      entry.stream_label = listing.stream_label;
      entry.usb_serial = listing.usb_serial;
      entry.instance_id = listing.instance_id;
      // Without an instance id the search is skipped and the flag stays false. Matching goes
      // through same_phone() and not string equality, as a binding may spell the same phone
      // differently.
      entry.set_up_for_cable =
          listing.instance_id && std::any_of(cable_bindings_.begin(), cable_bindings_.end(), [&](const auto& b) {
            return usb_host::devices::same_phone(*listing.instance_id, b);
          });
      entry.link = Link::Usb;
      cable.push_back(std::move(entry));
    }
  }
  // Stable, so listings equal in name and key keep their order, accessory before usbmux; find()
  // then returns the first.
  std::stable_sort(cable.begin(), cable.end(), by_name_then_key);

  std::vector<DeviceEntry> network;
  network.reserve(network_.size());
  for (const auto& [id, seen] : network_) network.push_back(network_entry(seen.device));
  std::stable_sort(network.begin(), network.end(), by_name_then_key);

  cable.insert(cable.end(), std::make_move_iterator(network.begin()), std::make_move_iterator(network.end()));
  return cable;
}

std::optional<DeviceEntry> DeviceList::find(const DeviceKey& key) const {
  for (auto& entry : entries()) {
    if (entry.key == key) return std::move(entry);
  }
  return std::nullopt;
}

std::optional<DeviceEntry> DeviceList::network_device(std::uint64_t discovery_id,
                                                      const transport::net::IpAddr& address) const {
  auto entry = find(DeviceKey::network(discovery_id));
  if (!entry || entry->address != address) return std::nullopt;
  return entry;
}

std::optional<DeviceEntry> DeviceList::usb_device_labelled(std::string_view label) const {
  for (auto& entry : entries()) {
    if (entry.stream_label && *entry.stream_label == label) return std::move(entry);
  }
  return std::nullopt;
}

std::optional<CableTarget> DeviceList::cable_target(const DeviceKey& key) const {
  const auto* identity = key.usb_identity();
  // The prefix is checked before the lookup, so an iPad or iPhone is refused even when its listing
  // has an instance id.
  if (identity == nullptr || identity->starts_with("usbmux:")) return std::nullopt;
  auto entry = find(key);
  if (!entry || !entry->instance_id) return std::nullopt;
  return CableTarget{entry->name, *entry->instance_id, entry->set_up_for_cable};
}

}  // namespace host_app::devices
