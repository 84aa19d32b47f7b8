/*
 * Keeps a stored image and a set-aside image in memory, along with call counters and failure texts
 * that a test can change while a vault is in use. MemoryVault has no data of its own: it locks the
 * shared state's mutex and works on the fields directly, since calling the state's own locking
 * methods there would lock that mutex twice.
 */
#include "transport/testing/vault.hpp"

namespace transport::testing {

std::optional<base::SecretBytes> VaultState::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

void VaultState::store(base::ByteSpan image) {
  std::lock_guard lock(mutex_);
  stored_ = base::SecretBytes(image.begin(), image.end());
}

void VaultState::clear() {
  std::lock_guard lock(mutex_);
  stored_.reset();
}

std::optional<base::SecretBytes> VaultState::aside() const {
  std::lock_guard lock(mutex_);
  return aside_;
}

// The text stays in force for every later load until an empty optional clears it.
void VaultState::fail_load(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  load_error_ = std::move(text);
}

void VaultState::fail_save(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  save_error_ = std::move(text);
}

void VaultState::fail_set_aside(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  set_aside_error_ = std::move(text);
}

int VaultState::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

int VaultState::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

base::Result<std::optional<base::SecretBytes>, std::string> MemoryVault::load() {
  std::lock_guard lock(state_->mutex_);
  // Counted before the failure check, so failed attempts show in loads() too.
  ++state_->loads_;
  if (state_->load_error_) return base::Err{*state_->load_error_};
  return state_->stored_;
}

base::Result<void, std::string> MemoryVault::save(base::ByteSpan image) {
  std::lock_guard lock(state_->mutex_);
  ++state_->saves_;
  // A failed save leaves the stored image as it was.
  if (state_->save_error_) return base::Err{*state_->save_error_};
  state_->stored_ = base::SecretBytes(image.begin(), image.end());
  return base::ok;
}

base::Result<std::string, std::string> MemoryVault::set_aside() {
  std::lock_guard lock(state_->mutex_);
  if (state_->set_aside_error_) return base::Err{*state_->set_aside_error_};
  state_->aside_ = std::move(state_->stored_);
  // Moving from an optional leaves it holding a moved-from value, so the reset is what makes
  // stored_ read as empty.
  state_->stored_.reset();
  return std::string("memory (set aside)");
}

}  // namespace transport::testing
