#pragma once
// The host's identity and paired devices in the user's keychain: the
// keyring is opened through a KeychainVault and wrapped in the core's
// HostSecurity. Called once per engine start, on "engine-start".

#include <memory>
#include <string>

#include "base/log.hpp"
#include "base/result.hpp"
#include "host_core/pairing.hpp"

namespace macos_host::apple::keys {

// The pairing rules of this host: codes live 300 s, a 60 s lock-out, codes
// open by themselves, a tap pairs on the accessory cable, 3 tries a code,
// 9 wrong entries in all.
host_core::pairing::GateSettings gate_settings();

// Opens the keyring in the item (service "com.farrowgate.sidewell.host-keys",
// `account`); the core logs this host's key line. Keys that cannot be read
// fail the open unless the store is not `strict`, and then still fail,
// because the keychain cannot keep them aside: the item is left as it is.
base::Result<std::shared_ptr<host_core::pairing::HostSecurity>, std::string> open_host_security(
    const std::string& account, host_core::pairing::HostLabel label, host_core::pairing::GateSettings settings,
    bool strict, const base::LogSink& log);

}  // namespace macos_host::apple::keys
