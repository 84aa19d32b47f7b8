#include "macos_host/apple/app_service.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "dns_sd/service.hpp"
#include "macos_host/apple/displays.hpp"
#include "macos_host/apple/keys.hpp"
#include "macos_host/apple/platform.hpp"
#include "macos_host/apple/ui_language.hpp"

namespace macos_host::apple::app_service {

std::string keychain_account(const host_app::files::EnvReader& env) {
  std::optional<std::string> account = env(kAccountVariable);
  if (!account || account->empty() || !base::utf8::is_valid(*account)) return std::string(kDefaultAccount);
  return *std::move(account);
}

host_app::service::KeyOpener key_opener(host_app::files::EnvReader env) {
  return [env = std::move(env)](const std::filesystem::path&, host_core::pairing::HostLabel label,
                                base::LogSink log) {
    const std::string account = keychain_account(env);
    if (account != kDefaultAccount) {
      log(fmt::format("app: keyring from SIDEWELL_KEYCHAIN_ACCOUNT: Keychain account {}", account));
    }
    return keys::open_host_security(account, std::move(label), keys::gate_settings(), /*strict=*/false, log);
  };
}

void adjust(host_app::app::HostAppConfig& config, bool usb_streams) {
  config.service_discovery = dns_sd::system();
  ui_language::SystemUiLanguages languages;
  config.discovery.language = host_core::server::ui_language(languages);
  if (!usb_streams) config.usb_streams = false;
}

host_app::service::StartOptions start_options(bool usb_streams) {
  host_app::service::StartOptions options;
  options.firewall_hint = std::string(kFirewallHint);
  options.usb_hint = std::string(kUsbHint);
  options.data_folder = std::nullopt;
  options.platform_factory = [](const std::filesystem::path& metrics) -> std::unique_ptr<host_app::app::Platform> {
    return platform::MacPlatform::create(metrics);
  };
  options.open_keys = key_opener();
  options.client_kind = "native app";
  options.adjust = [usb_streams](host_app::app::HostAppConfig& config) { adjust(config, usb_streams); };
  options.mac_form = true;
  return options;
}

base::Result<host_app::service::AppService, host_app::service::StartError> start_with(
    bool usb_streams, host_app::service::EventHandler handler) {
  (void)displays::connect_to_window_server();
  return host_app::service::AppService::start(start_options(usb_streams), std::move(handler));
}

}  // namespace macos_host::apple::app_service
