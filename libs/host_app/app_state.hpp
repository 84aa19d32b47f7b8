#pragma once
// The one JSON record the window shows, AppState, built from a snapshot: the
// engine, the current session and those beside it, the devices nearby with
// their connections, the paired devices, the pairing code, the orientation
// question and the network. Every key is always written, in a fixed order,
// with null for an empty value; integral floating-point values keep their
// fraction ("60.0").
//
// The builders are pure functions of their input: any thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_app/devices.hpp"
#include "host_app/orientation.hpp"
#include "host_app/session.hpp"
#include "host_app/snapshot.hpp"
#include "host_app/view.hpp"

namespace host_app::view {

struct EngineView {
  std::string state;  // "starting", "ready", "failed"
  std::optional<std::string> mode;  // "extend", "mirror"
  std::optional<std::string> note;
  std::string line;
  std::optional<ProblemView> problem;

  bool operator==(const EngineView&) const = default;
};

struct StreamView {
  std::string codec;  // "H.264", "HEVC", "AV1"
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  double frame_rate = 0;  // hertz, unrounded

  bool operator==(const StreamView&) const = default;
};

struct LiveView {
  double frames_per_second = 0;
  double megabits_per_second = 0;
  std::optional<double> host_latency_ms;

  bool operator==(const LiveView&) const = default;
};

struct SessionView {
  std::string state;
  std::optional<std::string> device;
  std::optional<std::string> link;
  std::optional<std::string> link_name;
  std::string line;
  std::optional<std::string> detail;
  std::optional<ProblemView> problem;
  std::optional<StreamView> stream;
  std::optional<LiveView> live;
  bool can_disconnect = false;
  std::optional<std::string> orientation;
  std::optional<std::string> display_name;
  std::optional<std::string> paired_id;  // "forget:" and the id
  std::optional<std::uint64_t> since;    // Unix milliseconds

  bool operator==(const SessionView&) const = default;
};

struct ConnectionView {
  std::string link;
  std::string link_name;
  std::string id;  // the connect id
  std::string action;
  bool can_connect = false;
  std::optional<ProblemView> usb_problem;
  bool file_transfer_off = false;

  bool operator==(const ConnectionView&) const = default;
};

struct DeviceView {
  std::string id;
  std::string name;
  std::string model;
  std::string link;
  std::string link_name;
  std::string detail;
  std::optional<std::uint8_t> battery_percent;
  std::optional<std::uint16_t> panel_width;
  std::optional<std::uint16_t> panel_height;
  bool can_connect = false;
  std::optional<std::string> problem;
  std::optional<ProblemView> usb_problem;
  std::string display_name;
  std::optional<std::string> paired_id;
  bool favorite = false;
  std::string action;
  std::vector<ConnectionView> connections;
  bool file_transfer_off = false;

  bool operator==(const DeviceView&) const = default;
};

struct PairedView {
  std::string id;  // "forget:" and the id
  std::string name;
  std::string fingerprint;
  std::uint64_t paired_at_unix = 0;
  std::string orientation;  // "landscape", "portrait", "ask"
  bool follow_rotation = false;
  std::string display_name;
  std::optional<std::string> nickname;
  bool favorite = false;
  std::string model;
  std::optional<std::uint16_t> panel_width;
  std::optional<std::uint16_t> panel_height;
  std::optional<std::uint64_t> last_connected_unix;
  std::optional<std::string> last_link;
  std::string video;
  std::string frame_rate;
  std::optional<std::vector<std::string>> supported_video;  // codec words
  bool video_falls_back = false;

  bool operator==(const PairedView&) const = default;
};

struct PairingCodeView {
  std::string code;
  std::optional<std::string> for_device;

  bool operator==(const PairingCodeView&) const = default;
};

struct OrientationPromptView {
  std::string id;
  std::string device;
  std::string question;

  bool operator==(const OrientationPromptView&) const = default;
};

struct NetworkView {
  std::string name;
  std::string category;

  bool operator==(const NetworkView&) const = default;
};

struct AppState {
  std::string host_name;
  EngineView engine;
  SessionView session;
  std::vector<SessionView> other_sessions;
  std::uint32_t max_devices = 1;
  std::vector<DeviceView> devices;
  bool input_allowed = false;
  std::optional<PairingCodeView> pairing;
  std::vector<PairedView> paired;
  std::optional<OrientationPromptView> orientation_prompt;
  std::optional<NetworkView> network;

  static AppState from_snapshot(const app::Snapshot& snapshot);
  // An engine that did not start, for `reason`.
  static AppState start_failure(std::string_view host_name, std::string_view reason);

  bool operator==(const AppState&) const = default;
};

EngineView engine_view(const app::EngineState& engine);
SessionView session_view_of(const session::SessionState& state, std::optional<std::uint64_t> since,
                            const app::PairedDevice* paired, bool can_disconnect,
                            std::optional<orientation::Orientation> orientation);
DeviceView device_view(const app::DeviceRow& row);
ConnectionView connection_view(const devices::DeviceEntry& entry);
PairedView paired_view(const app::PairedDevice& device);
// "connect:net:" and 16 hex digits, or "connect:usb:" and the identity.
std::string connect_id(const devices::DeviceKey& key);

// The text form's records, keys in their fixed order. Text that is not
// UTF-8 is written with U+FFFD in place of its bad bytes.
Json to_json(const EngineView& view);
Json to_json(const SessionView& view);
Json to_json(const DeviceView& view);
Json to_json(const PairedView& view);
Json to_json(const AppState& state);
// The compact JSON text the page receives.
std::string json_text(const AppState& state);
// The same keys and values as an in-memory value, keys sorted by name.
nlohmann::json json_value(const AppState& state);

}  // namespace host_app::view
