#pragma once
// The keyring: this host's static identity and the devices it has paired
// with, kept as one image in a secret vault. The stored image is the
// reference: every lookup and change reloads it first, and a change is
// adopted in memory only after the vault took it. An image byte for byte the
// same as the one last decoded or saved is not decoded again, so a lookup
// with an unchanged vault costs one load and one comparison.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "protocol/auth.hpp"
#include "transport/secure/keys.hpp"

namespace transport::secure::store {

inline constexpr std::size_t kMaxPeers = 64;
inline constexpr std::size_t kMaxPeerNameLen = protocol::auth::kMaxPeerNameLen;

// Where the image lives (the platform's keychain; memory in tests). Error
// texts are the vault's own. Called by one thread at a time.
class SecretVault {
 public:
  virtual ~SecretVault() = default;
  // The stored image, or nothing when nothing is stored.
  virtual base::Result<std::optional<base::SecretBytes>, std::string> load() = 0;
  // Stores `image` in place of whatever was stored.
  virtual base::Result<void, std::string> save(base::ByteSpan image) = 0;
  // Keeps the stored (unreadable) image aside so the host can start over;
  // gives a description of where it was kept.
  virtual base::Result<std::string, std::string> set_aside() = 0;
};

// One paired device.
struct PairedPeer {
  std::string name;  // a peer name: 1..64 bytes of UTF-8, no control characters
  keys::PublicKey key;
  std::uint64_t device_id = 0;
  std::uint64_t last_used = 0;  // Unix seconds of the last pairing or use

  // `last_used` is the system clock now (0 before 1970).
  static PairedPeer now(const keys::PublicKey& key, std::uint64_t device_id, std::string name);

  friend bool operator==(const PairedPeer&, const PairedPeer&) = default;
};

// Why a stored image cannot be read.
enum class Unreadable : std::uint8_t {
  Truncated,
  NotAKeyring,
  UnknownVersion,
  TooManyPeers,
  PeerName,
  PeerKey,
  TrailingBytes,
  AnotherIdentity,
};

// "truncated", "not a keyring", ...
std::string_view cause_text(Unreadable cause);

struct StoreError {
  enum class Kind : std::uint8_t { Vault, Unreadable };

  Kind kind = Kind::Vault;
  std::string vault_text;                     // Vault: the vault's own text
  Unreadable cause = Unreadable::Truncated;  // Unreadable

  static StoreError vault(std::string text) { return {Kind::Vault, std::move(text), {}}; }
  static StoreError unreadable(Unreadable cause) { return {Kind::Unreadable, {}, cause}; }

  // "the secret store failed: {}" or "the stored keys cannot be read: {}".
  std::string text() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

// A decoded image.
struct Image {
  keys::Identity identity;
  std::vector<PairedPeer> peers;
};

// Reads a stored image, which may be damaged: the first failed check gives
// its cause. Duplicates and order are not checked.
base::Result<Image, StoreError> decode(base::ByteSpan image);

// The image of `identity` and `peers` (at most 64, valid names), in one
// buffer reserved at its final size so no copy is left behind by growth.
base::SecretBytes encode(const keys::Identity& identity, const std::vector<PairedPeer>& peers);

// Shared between threads. One lock guards the peer list and every call to the
// vault after construction; changes hold it across reload, change and save.
class Keyring {
 public:
  // Loads and decodes the stored image; nothing stored creates a new keyring
  // in that vault. The vault is dropped on failure.
  static base::Result<std::unique_ptr<Keyring>, StoreError> open(std::unique_ptr<SecretVault> vault);
  // A new identity and no peers, saved at once.
  static base::Result<std::unique_ptr<Keyring>, StoreError> create(std::unique_ptr<SecretVault> vault);

  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // This host's static identity, for the secure handshake.
  const keys::Identity& identity() const { return identity_; }
  const keys::PublicKey& public_key() const { return identity_.public_key(); }

  // Reloads, then the peer with `key`; nothing also when the reload fails.
  std::optional<PairedPeer> peer(const keys::PublicKey& key);
  // The list in memory, newest `last_used` first (stable). Does not reload.
  std::vector<PairedPeer> peers() const;

  // Adds or replaces the peer (same key or same device id), keeping at most
  // 64 by dropping the least recently used. Gives the record as stored: its
  // last use is raised past an earlier one of the same key.
  base::Result<PairedPeer, StoreError> remember(PairedPeer peer);
  // True when a peer with `key` was removed and saved.
  base::Result<bool, StoreError> forget(const keys::PublicKey& key);
  // True when the name changed and was saved; false for an unknown key or an
  // unchanged name.
  base::Result<bool, StoreError> rename(const keys::PublicKey& key, std::string_view name);

 private:
  Keyring(std::unique_ptr<SecretVault> vault, keys::Identity identity, std::vector<PairedPeer> peers);

  // Both with `mutex_` held.
  base::Result<void, StoreError> reload();
  base::Result<void, StoreError> save(const std::vector<PairedPeer>& peers);

  const keys::Identity identity_;
  mutable std::mutex mutex_;
  std::unique_ptr<SecretVault> vault_;  // guarded by mutex_
  std::vector<PairedPeer> peers_;       // guarded by mutex_, in insertion order
  // The image `peers_` was last read from or saved as; empty when unknown.
  base::SecretBytes image_;  // guarded by mutex_
};

}  // namespace transport::secure::store
