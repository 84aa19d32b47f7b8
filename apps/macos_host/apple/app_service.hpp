#pragma once
// Where the macOS platform layer starts the application service: the start
// options filled with the macOS pieces (hints, the key opener over the
// user's keychain, the configuration adjuster, MacPlatform), then
// AppService::start. Called once per process, on "engine-start".

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "host_app/files.hpp"
#include "host_app/service.hpp"

namespace macos_host::apple::app_service {

inline constexpr std::string_view kFirewallHint =
    "Allow incoming connections for KIVORA in System Settings > Network > Firewall.";
inline constexpr std::string_view kUsbHint = "Unlock the device and accept the prompt on it.";
inline constexpr std::string_view kAccountVariable = "SIDEWELL_KEYCHAIN_ACCOUNT";
inline constexpr std::string_view kDefaultAccount = "host";

// The keychain account: SIDEWELL_KEYCHAIN_ACCOUNT, unless it is unset, empty
// or not UTF-8, which mean "host".
std::string keychain_account(const host_app::files::EnvReader& env);

// Opens the keys in the keychain item of the account `env` names, logging
// the account first when it is not "host".
host_app::service::KeyOpener key_opener(host_app::files::EnvReader env = host_app::files::system_env);

// The system's DNS-SD service, the interface language from the user's
// preferred languages, and cable streams off when `usb_streams` is false.
void adjust(host_app::app::HostAppConfig& config, bool usb_streams);

// The start options of the macOS engine; callers that run the engine
// otherwise (the headless program) change them before starting.
host_app::service::StartOptions start_options(bool usb_streams);

// Connects to the window server, then starts the service.
base::Result<host_app::service::AppService, host_app::service::StartError> start_with(
    bool usb_streams, host_app::service::EventHandler handler);

}  // namespace macos_host::apple::app_service
