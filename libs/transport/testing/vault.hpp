#pragma once
// An in-memory secret vault with fault injection, for tests of the keyring.
// The state is shared, so a test can look at and change what is stored while
// a keyring owns the vault, and several vaults can share one store.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/secret.hpp"
#include "transport/secure/store.hpp"

namespace transport::testing {

class VaultState {
 public:
  // What is stored; nothing when empty.
  std::optional<base::SecretBytes> stored() const;
  void store(base::ByteSpan image);
  void clear();
  std::optional<base::SecretBytes> aside() const;

  // While set, the operation fails with this text.
  void fail_load(std::optional<std::string> text);
  void fail_save(std::optional<std::string> text);
  void fail_set_aside(std::optional<std::string> text);

  int loads() const;
  int saves() const;

 private:
  friend class MemoryVault;

  mutable std::mutex mutex_;
  // All guarded by mutex_.
  std::optional<base::SecretBytes> stored_;
  std::optional<base::SecretBytes> aside_;
  std::optional<std::string> load_error_;
  std::optional<std::string> save_error_;
  std::optional<std::string> set_aside_error_;
  int loads_ = 0;
  int saves_ = 0;
};

class MemoryVault final : public secure::store::SecretVault {
 public:
  explicit MemoryVault(std::shared_ptr<VaultState> state) : state_(std::move(state)) {}
  static std::unique_ptr<MemoryVault> over(std::shared_ptr<VaultState> state) {
    return std::make_unique<MemoryVault>(std::move(state));
  }

  base::Result<std::optional<base::SecretBytes>, std::string> load() override;
  base::Result<void, std::string> save(base::ByteSpan image) override;
  // Moves the stored image aside; gives "memory (set aside)".
  base::Result<std::string, std::string> set_aside() override;

 private:
  std::shared_ptr<VaultState> state_;
};

}  // namespace transport::testing
