#pragma once
// The keyring image in the user's keychain: one generic-password item whose
// data is the image exactly as saved. The keychain serialises access to the
// item; a vault is used by one thread at a time, through the keyring.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "transport/secure/store.hpp"

namespace secret_store::keychain {

inline constexpr std::string_view kHostKeysService = "com.farrowgate.sidewell.host-keys";
inline constexpr std::string_view kCannotSetAside = "this store cannot keep unreadable keys aside";

class KeychainVault final : public transport::secure::store::SecretVault {
 public:
  KeychainVault(std::string_view service, std::string account) : service_(service), account_(std::move(account)) {}

  // The item's data; none when there is no item; else "Keychain: {}".
  base::Result<std::optional<base::SecretBytes>, std::string> load() override;
  // Adds the item, or replaces the data of the one there.
  base::Result<void, std::string> save(base::ByteSpan image) override;
  // Always fails: the keychain holds one item, with nowhere to keep another.
  base::Result<std::string, std::string> set_aside() override;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  std::string service_;
  std::string account_;
};

// "the Keychain ({service}, {account})", as people are told where the keys are.
std::string describe(std::string_view service, std::string_view account);

// The status's text: the system's message, else "error code {}".
std::string status_text(int status);

}  // namespace secret_store::keychain
