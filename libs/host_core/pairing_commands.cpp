/*
 * Opens the host's keyring at start-up and replaces it when the stored keys cannot be decoded. The
 * steps run in a fixed order, open, set aside, create, each on its own vault handle, and an error
 * at one ends the run. Both ways to success finish by logging the host's key.
 */
#include "host_core/pairing_commands.hpp"

#include <fmt/format.h>

namespace host_core::pairing_commands {

namespace store = transport::secure::store;

namespace {

std::unique_ptr<store::Keyring> opened(std::unique_ptr<store::Keyring> keyring,
                                       std::string_view where, const base::LogSink& log) {
  log(fmt::format("pairing: this host's key is {}, {} paired device(s), keys in {}",
                  keyring->public_key().fingerprint(), keyring->peers().size(), where));
  return keyring;
}

}  // namespace

base::Result<std::unique_ptr<store::Keyring>, std::string> open_keyring(
    const VaultOpener& open_vault, std::string_view where, bool keep_unreadable,
    const base::LogSink& log) {
  auto keyring = store::Keyring::open(open_vault());
  if (keyring) return opened(std::move(keyring).value(), where, log);

  const store::StoreError& error = keyring.error();
  // Only keys that were read and cannot be decoded are set aside; a vault
  // that failed to give them may give them next time.
  if (keep_unreadable || error.kind != store::StoreError::Kind::Unreadable) {
    return base::Err{fmt::format("cannot read the keys in {}: {}", where, error.text())};
  }

  // Must come before create, which writes new keys to the same store; if it fails, the function
  // returns with the old keys still in place.
  auto kept = open_vault()->set_aside();
  if (!kept) {
    return base::Err{fmt::format(
        "cannot read the keys in {} ({}), and cannot keep them aside to start over ({}); "
        "nothing was changed",
        where, error.text(), kept.error())};
  }
  // Logged before create, so the place of the old keys is on record even if making new ones fails.
  log(fmt::format(
      "pairing: cannot read the keys in {} ({}); they are kept as {}, and this host starts with "
      "new keys: every device must pair again",
      where, error.text(), kept.value()));

  auto created = store::Keyring::create(open_vault());
  if (!created) return base::Err{created.error().text()};
  return opened(std::move(created).value(), where, log);
}

}  // namespace host_core::pairing_commands
