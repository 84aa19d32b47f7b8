#pragma once
// Everything the window shows, gathered by the control loop into one value
// that it compares with the one it handed on last time. Plain values: a
// snapshot owns all it holds, and the rows made from it point into it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_app/config.hpp"
#include "host_app/devices.hpp"
#include "host_app/network.hpp"
#include "host_app/orientation.hpp"
#include "host_app/profiles.hpp"
#include "host_app/session.hpp"
#include "protocol/protocol.hpp"

namespace host_app::app {

// A session streaming beside the current one.
struct OtherSession {
  std::optional<std::uint64_t> since_unix_ms;
  std::string key;  // 64 lower-case hex digits
  session::SessionState state;

  bool operator==(const OtherSession&) const = default;
};

// The pairing code shown.
struct PairingView {
  std::string code;  // as shown
  std::optional<std::string> for_device;

  bool operator==(const PairingView&) const = default;
};

// One paired device of the keyring with what the books know of it.
struct PairedDevice {
  profiles::DeviceProfile profile;  // the default one when the book has none
  std::string id;                   // the key, 64 lower-case hex digits
  std::string fingerprint;
  std::string name;  // as the keyring holds it
  // When the device's decoders are known: those this computer can also
  // give it, in codec order.
  std::optional<std::vector<protocol::Codec>> supported_video;
  std::uint64_t paired_at_unix = 0;  // the keyring's last use, seconds
  bool follow_rotation = false;
  std::optional<orientation::Orientation> orientation;  // none: ask

  // A network entry with the discovery id this device last authenticated
  // with, or a cable entry with its USB serial (ignoring ASCII case).
  bool is_listed_as(const devices::DeviceEntry& entry) const;
  // The last connection, else the pairing, in Unix seconds.
  std::uint64_t order_time() const { return profile.last_connected.value_or(paired_at_unix); }

  bool operator==(const PairedDevice&) const = default;
};

// The entries of one device as the window lists it, pointing into a
// snapshot; never empty.
struct DeviceRow {
  std::vector<const devices::DeviceEntry*> entries;
  const PairedDevice* paired = nullptr;
};

struct Snapshot {
  std::string host_name;
  EngineState engine;
  session::SessionState session;
  std::optional<std::uint64_t> since_unix_ms;
  // The current device's key in hex, while the record is not idle.
  std::optional<std::string> session_device;
  // The current device's orientation, while it streams.
  std::optional<orientation::Orientation> orientation;
  std::vector<OtherSession> others;
  std::uint64_t max_devices = 1;
  std::vector<devices::DeviceEntry> devices;
  bool input_allowed = false;
  std::optional<PairingView> pairing;
  std::vector<PairedDevice> paired;
  std::optional<orientation::OrientationPrompt> orientation_prompt;
  std::optional<network::ConnectedNetwork> network;

  // One row per device in the order of its first entry: the entries of one
  // paired device share a row, every other entry has its own.
  std::vector<DeviceRow> device_rows() const;
  // Paired devices favourites first, then newest first by order_time;
  // entries of favourite devices first. Both stable.
  void put_in_order();

  bool operator==(const Snapshot&) const = default;
};

// The first device of `paired` that the entry is listed as; null for none.
const PairedDevice* listed_device(const std::vector<PairedDevice>& paired, const devices::DeviceEntry& entry);
// The paired device whose id is exactly `id`; null for none.
const PairedDevice* paired_with_id(const std::vector<PairedDevice>& paired, std::string_view id);

}  // namespace host_app::app
