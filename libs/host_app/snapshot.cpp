#include "host_app/snapshot.hpp"

#include <algorithm>

namespace host_app::app {

bool PairedDevice::is_listed_as(const devices::DeviceEntry& entry) const {
  if (const auto* id = entry.key.network_id()) return profile.discovery_id == *id;
  return entry.usb_serial && profile.usb_serial && profiles::same_usb_serial(*entry.usb_serial, *profile.usb_serial);
}

const PairedDevice* listed_device(const std::vector<PairedDevice>& paired, const devices::DeviceEntry& entry) {
  const auto it = std::find_if(paired.begin(), paired.end(), [&](const PairedDevice& p) { return p.is_listed_as(entry); });
  return it == paired.end() ? nullptr : &*it;
}

const PairedDevice* paired_with_id(const std::vector<PairedDevice>& paired, std::string_view id) {
  const auto it = std::find_if(paired.begin(), paired.end(), [&](const PairedDevice& p) { return p.id == id; });
  return it == paired.end() ? nullptr : &*it;
}

std::vector<DeviceRow> Snapshot::device_rows() const {
  std::vector<DeviceRow> rows;
  rows.reserve(devices.size());
  for (const auto& entry : devices) {
    const PairedDevice* owner = listed_device(paired, entry);
    if (owner != nullptr) {
      const auto row = std::find_if(rows.begin(), rows.end(),
                                    [&](const DeviceRow& r) { return r.paired != nullptr && r.paired->id == owner->id; });
      if (row != rows.end()) {
        row->entries.push_back(&entry);
        continue;
      }
    }
    rows.push_back(DeviceRow{{&entry}, owner});
  }
  return rows;
}

void Snapshot::put_in_order() {
  std::stable_sort(paired.begin(), paired.end(), [](const PairedDevice& a, const PairedDevice& b) {
    if (a.profile.favorite != b.profile.favorite) return a.profile.favorite;
    return a.order_time() > b.order_time();
  });
  std::stable_partition(devices.begin(), devices.end(), [&](const devices::DeviceEntry& entry) {
    const PairedDevice* owner = listed_device(paired, entry);
    return owner != nullptr && owner->profile.favorite;
  });
}

}  // namespace host_app::app
