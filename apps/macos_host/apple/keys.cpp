/*
 * Sets the pairing limits and turns a keychain account into a HostSecurity: a vault factory and a
 * readable description of the item go to the core's keyring opener, and the keyring it gives is
 * wrapped with the caller's label and settings.
 */
#include "macos_host/apple/keys.hpp"

#include "host_core/pairing_commands.hpp"
#include "secret_store/keychain.hpp"

namespace macos_host::apple::keys {

using secret_store::keychain::kHostKeysService;
using secret_store::keychain::KeychainVault;

host_core::pairing::GateSettings gate_settings() {
  host_core::pairing::GateSettings s;
  s.lifetime = std::chrono::seconds(300);
  s.lockout = std::chrono::seconds(60);
  s.auto_open = true;
  s.cable_pairing = true;
  s.attempts_per_code = 3;
  s.max_failures = 9;
  return s;
}

base::Result<std::shared_ptr<host_core::pairing::HostSecurity>, std::string> open_host_security(
    const std::string& account, host_core::pairing::HostLabel label, host_core::pairing::GateSettings settings,
    bool strict, const base::LogSink& log) {
  const std::string where = secret_store::keychain::describe(kHostKeysService, account);
  // The factory borrows `account`, so it must not be kept past this call. A failed open passes its
  // error text on unchanged.
  auto opened = host_core::pairing_commands::open_keyring(
      [&account] { return std::make_unique<KeychainVault>(kHostKeysService, account); }, where, strict, log);
  if (!opened) return base::Err{std::move(opened).error()};
  std::shared_ptr<transport::secure::store::Keyring> keyring = std::move(opened).value();
  return std::make_shared<host_core::pairing::HostSecurity>(std::move(label), std::move(keyring), settings);
}

}  // namespace macos_host::apple::keys
