#pragma once
// The anonymous usage events and the facts every event carries. The four
// setup events belong to the installer of the Windows edition: the model
// carries them, this application never makes one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace usage_analytics {

// How a device is connected.
enum class Transport : std::uint8_t { Wifi, UsbAndroid, UsbApple };
// "wifi", "usb_android", "usb_apple".
std::string_view name(Transport transport);

enum class StreamMode : std::uint8_t { Mirror, Extend };
enum class EndReason : std::uint8_t { User, DeviceLeft, Error };
enum class SecureBoot : std::uint8_t { On, Off, Unknown };
enum class SmartAppControl : std::uint8_t { Off, Evaluation, On, Unknown };
enum class DriverResult : std::uint8_t { Installed, Failed };
enum class SetupResult : std::uint8_t { Completed, Cancelled, Failed };

struct AppOpened {
  bool first = false;
};
struct DevicePaired {
  Transport transport = Transport::Wifi;
};
struct StreamStarted {
  Transport transport = Transport::Wifi;
  StreamMode mode = StreamMode::Mirror;
  std::string codec;  // free text; sent as its token
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t refresh_hz = 0;
};
struct StreamEnded {
  std::uint32_t seconds = 0;
  Transport transport = Transport::Wifi;
  EndReason reason = EndReason::User;
};
struct UpdateInstalled {
  std::string from_version;  // sent as its version token
};
struct SetupStarted {
  bool upgrade = false;
  bool is_signed = false;
  std::uint32_t windows_build = 0;
  SecureBoot secure_boot = SecureBoot::Unknown;
  SmartAppControl smart_app_control = SmartAppControl::Unknown;
  bool webview2_present = false;
};
struct SetupDriver {
  DriverResult result = DriverResult::Installed;
  std::optional<std::string> error;  // sent as its token when present
};
struct SetupFinished {
  SetupResult result = SetupResult::Completed;
  std::uint32_t seconds = 0;
};
struct SetupUninstalled {};

using Event = std::variant<AppOpened, DevicePaired, StreamStarted, StreamEnded, UpdateInstalled,
                           SetupStarted, SetupDriver, SetupFinished, SetupUninstalled>;

// The name sent for the event's kind ("app_opened", "device_paired", ...).
std::string_view event_name(const Event& event);

// The facts every event carries, fixed for the life of the process.
struct Common {
  std::string app_version;
  std::string os_version;
  bool computer = false;  // the computer application (not the installer)
  bool macos = false;     // macOS (not Windows)
  bool release = false;   // a release-channel build
};

}  // namespace usage_analytics
