#pragma once
// Opening the keyring at start-up, and what happens when the stored keys
// cannot be read.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/result.hpp"
#include "transport/secure/store.hpp"

namespace host_core::pairing_commands {

// Gives a fresh vault handle each time one is needed (up to three times).
using VaultOpener = std::function<std::unique_ptr<transport::secure::store::SecretVault>()>;

// Opens the keyring kept in the vault (a new one when nothing is stored yet)
// and logs this host's key fingerprint. `where` names the place for people.
//
// Keys that cannot be decoded are set aside and the host starts over with a
// new identity, unless `keep_unreadable` is set, in which case the error is
// reported and the store left untouched. A vault that fails to load fails the
// open and changes nothing: a passing keychain error must not make every
// device pair again. The store is never left half-changed.
base::Result<std::unique_ptr<transport::secure::store::Keyring>, std::string> open_keyring(
    const VaultOpener& open_vault, std::string_view where, bool keep_unreadable,
    const base::LogSink& log);

}  // namespace host_core::pairing_commands
