/*
 * Turns a host identity and its paired devices into one binary image and keeps that image and a
 * list in memory in step through a vault. decode and encode are the two halves of the format, so
 * field order and widths must change in both together. open loads and decodes, or hands over to
 * create when the vault is empty. Later changes run under the lock as reload, build a new list,
 * save, then assign it, so a refused save leaves the list as the reload gave it.
 */
#include "transport/secure/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/check.hpp"
#include "transport/secure/detail/crypto.hpp"

namespace transport::secure::store {
namespace {

constexpr std::string_view kMagic = "SWKR";
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeaderBytes = 4 + 1 + keys::kKeyBytes;  // up to the count
constexpr std::size_t kCountedBytes = kHeaderBytes + 2;
constexpr std::size_t kRecordFixedBytes = keys::kKeyBytes + 8 + 8 + 1;
// More than the largest image (39 + 64 x 113), so the buffer never moves.
constexpr std::size_t kReserveBase = 64;
// Above the 113 bytes a record can take, as the base is above the 39 counted bytes: one peer needs
// at most 152 and gets 184.
constexpr std::size_t kReservePerPeer = 120;

base::Err<StoreError> unreadable(Unreadable cause) { return base::Err{StoreError::unreadable(cause)}; }

// Shared by decode, remember and rename, so a name accepted for saving is also accepted when the
// image is read back.
bool valid_name(std::string_view name) { return protocol::auth::check_peer_name(name, "peer name").ok(); }

// Wipes a loaded image, spare capacity included, when it goes out of scope.
struct WipeLoaded {
  std::optional<base::SecretBytes>& image;
  ~WipeLoaded() {
    if (image) base::wipe(image->data(), image->capacity());
  }
};

}  // namespace

PairedPeer PairedPeer::now(const keys::PublicKey& key, std::uint64_t device_id, std::string name) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock before 1970 gives a negative count, and casting that would wrap to a huge last use
  // that outranks every real one.
  return PairedPeer{std::move(name), key, device_id, seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0};
}

std::string_view cause_text(Unreadable cause) {
  switch (cause) {
    case Unreadable::Truncated: return "truncated";
    case Unreadable::NotAKeyring: return "not a keyring";
    case Unreadable::UnknownVersion: return "unknown format version";
    case Unreadable::TooManyPeers: return "too many peers";
    case Unreadable::PeerName: return "peer name";
    case Unreadable::PeerKey: return "peer key";
    case Unreadable::TrailingBytes: return "trailing bytes";
    case Unreadable::AnotherIdentity: return "the store holds another identity";
  }
  return "unknown cause";
}

std::string StoreError::text() const {
  if (kind == Kind::Vault) return fmt::format("the secret store failed: {}", vault_text);
  return fmt::format("the stored keys cannot be read: {}", cause_text(cause));
}

//   "SWKR" | version 1 (1) | identity secret (32) | count (2) | count x record
//   record: key (32) | device_id (8) | last_used (8) | name length (1) | name
base::Result<Image, StoreError> decode(base::ByteSpan image) {
  base::ByteReader in(image);
  // Comes before first(), which needs at least that many bytes. Three bytes of anything are
  // therefore Truncated, not NotAKeyring.
  if (image.size() < kMagic.size()) return unreadable(Unreadable::Truncated);
  if (base::as_chars(image.first(kMagic.size())) != kMagic) return unreadable(Unreadable::NotAKeyring);
  in.skip(kMagic.size());
  const auto version = in.u8();
  if (!version) return unreadable(Unreadable::Truncated);
  // Checked before the rest is measured, so a five-byte image with version 2 gives UnknownVersion,
  // not Truncated.
  if (*version != kVersion) return unreadable(Unreadable::UnknownVersion);
  const auto secret = in.bytes(keys::kKeyBytes);
  if (!secret) return unreadable(Unreadable::Truncated);
  const auto count = in.u16();
  if (!count) return unreadable(Unreadable::Truncated);
  // Bounds the count before it sizes the reservation and the loop; a damaged field could say
  // 65535.
  if (*count > kMaxPeers) return unreadable(Unreadable::TooManyPeers);

  std::vector<PairedPeer> peers;
  peers.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    // One check for the 49 fixed bytes lets the four reads below be dereferenced without testing
    // each.
    if (in.remaining() < kRecordFixedBytes) return unreadable(Unreadable::Truncated);
    const auto key = *in.array<keys::kKeyBytes>();
    const std::uint64_t device_id = *in.u64();
    const std::uint64_t last_used = *in.u64();
    const std::uint8_t name_length = *in.u8();
    if (name_length == 0 || name_length > kMaxPeerNameLen) return unreadable(Unreadable::PeerName);
    const auto name = in.bytes(name_length);
    if (!name) return unreadable(Unreadable::Truncated);
    if (!valid_name(base::as_chars(*name))) return unreadable(Unreadable::PeerName);
    const keys::PublicKey public_key(key);
    if (!public_key.is_acceptable()) return unreadable(Unreadable::PeerKey);
    peers.push_back(PairedPeer{std::string(base::as_chars(*name)), public_key, device_id, last_used});
  }
  if (!in.empty()) return unreadable(Unreadable::TrailingBytes);
  return Image{keys::Identity(secret->first<keys::kKeyBytes>()), std::move(peers)};
}

base::SecretBytes encode(const keys::Identity& identity, const std::vector<PairedPeer>& peers) {
  SW_CHECK(peers.size() <= kMaxPeers, "more peers than an image may hold");
  std::size_t size = kCountedBytes;
  for (const auto& p : peers) size += kRecordFixedBytes + p.name.size();
  base::SecretBytes buffer;
  buffer.reserve(kReserveBase + kReservePerPeer * peers.size());
  // Must hold before the resize: growing within the capacity does not reallocate, so the secret
  // written below stays in one buffer.
  SW_CHECK(size <= buffer.capacity(), "keyring image above its reserved size");
  buffer.resize(size);
  base::SpanWriter out(buffer);
  out.bytes(base::as_bytes(kMagic)).u8(kVersion).bytes(identity.secret()).u16(static_cast<std::uint16_t>(peers.size()));
  for (const auto& p : peers) {
    SW_CHECK(!p.name.empty() && p.name.size() <= kMaxPeerNameLen, "peer name outside 1..64 bytes");
    out.bytes(p.key.span()).u64(p.device_id).u64(p.last_used).u8(static_cast<std::uint8_t>(p.name.size()));
    out.bytes(base::as_bytes(p.name));
  }
  SW_CHECK(!out.overflowed() && out.size() == size, "keyring image size mismatch");
  return buffer;
}

// --- Keyring ------------------------------------------------------------------

Keyring::Keyring(std::unique_ptr<SecretVault> vault, keys::Identity identity, std::vector<PairedPeer> peers)
    : identity_(std::move(identity)), vault_(std::move(vault)), peers_(std::move(peers)) {}

base::Result<std::unique_ptr<Keyring>, StoreError> Keyring::open(std::unique_ptr<SecretVault> vault) {
  auto loaded = vault->load();
  if (!loaded) return base::Err{StoreError::vault(std::move(loaded).error())};
  std::optional<base::SecretBytes> image = std::move(*loaded);
  WipeLoaded wipe{image};
  if (!image) return create(std::move(vault));
  auto decoded = decode(*image);
  if (!decoded) return base::Err{std::move(decoded).error()};
  std::unique_ptr<Keyring> keyring(
      new Keyring(std::move(vault), std::move(decoded->identity), std::move(decoded->peers)));
  keyring->image_ = std::move(*image);
  // The move leaves the optional engaged; emptying it gives the wiper nothing to do.
  image.reset();
  return keyring;
}

base::Result<std::unique_ptr<Keyring>, StoreError> Keyring::create(std::unique_ptr<SecretVault> vault) {
  std::unique_ptr<Keyring> keyring(new Keyring(std::move(vault), keys::Identity::generate(), {}));
  {
    // save needs the mutex held. The inner scope ends before the return, and on a failed save the
    // lock is released before the keyring and its mutex are destroyed.
    std::lock_guard lock(keyring->mutex_);
    SW_TRY_VOID(keyring->save({}));
  }
  return keyring;
}

// Leaves peers_ alone: callers assign their list only after this succeeds. On failure image_ still
// matches the old list.
base::Result<void, StoreError> Keyring::save(const std::vector<PairedPeer>& peers) {
  base::SecretBytes image = encode(identity_, peers);
  auto saved = vault_->save(image);
  if (!saved) {
    base::wipe(image.data(), image.capacity());
    return base::Err{StoreError::vault(std::move(saved).error())};
  }
  // The caller adopts `peers` now; this is the image they stand for. The old
  // one is wiped as it is released.
  image_ = std::move(image);
  return base::ok;
}

base::Result<void, StoreError> Keyring::reload() {
  auto loaded = vault_->load();
  if (!loaded) return base::Err{StoreError::vault(std::move(loaded).error())};
  std::optional<base::SecretBytes> image = std::move(*loaded);
  WipeLoaded wipe{image};
  // An emptied vault keeps the list in memory; the next change writes it back.
  if (!image) return base::ok;
  if (!image_.empty() && detail::equal_secret(*image, image_)) return base::ok;
  auto decoded = decode(*image);
  if (!decoded) return base::Err{std::move(decoded).error()};
  // identity_ is const and fixed for the keyring's life, so peers stored under another identity
  // are refused before peers_ or image_ is touched.
  if (decoded->identity.public_key() != identity_.public_key())
    return unreadable(Unreadable::AnotherIdentity);
  peers_ = std::move(decoded->peers);
  image_ = std::move(*image);
  image.reset();
  return base::ok;
}

std::optional<PairedPeer> Keyring::peer(const keys::PublicKey& key) {
  std::lock_guard lock(mutex_);
  if (!reload()) return std::nullopt;
  const auto it = std::find_if(peers_.begin(), peers_.end(), [&](const PairedPeer& p) { return p.key == key; });
  if (it == peers_.end()) return std::nullopt;
  return *it;
}

std::vector<PairedPeer> Keyring::peers() const {
  std::vector<PairedPeer> copy;
  {
    std::lock_guard lock(mutex_);
    copy = peers_;
  }
  // Sorts the copy after the lock is released. peers_ keeps insertion order, which remember uses
  // to break ties when it drops a peer.
  std::stable_sort(copy.begin(), copy.end(),
                   [](const PairedPeer& a, const PairedPeer& b) { return a.last_used > b.last_used; });
  return copy;
}

base::Result<PairedPeer, StoreError> Keyring::remember(PairedPeer peer) {
  if (!valid_name(peer.name)) return unreadable(Unreadable::PeerName);
  std::lock_guard lock(mutex_);
  SW_TRY_VOID(reload());
  for (const auto& p : peers_) {
    // A device's last use always increases, even when the clock went back.
    if (p.key == peer.key && p.last_used >= peer.last_used) {
      // Stored 1000 and given 900 give 1001. At the largest value adding one would wrap to 0, so
      // it stays there.
      peer.last_used = p.last_used == std::numeric_limits<std::uint64_t>::max() ? p.last_used : p.last_used + 1;
    }
  }
  std::vector<PairedPeer> next;
  next.reserve(peers_.size() + 1);
  for (const auto& p : peers_) {
    // Either match drops the old entry, so one call can replace two: one with the same key and
    // another with the same device id. The new record then goes to the end.
    if (p.key != peer.key && p.device_id != peer.device_id) next.push_back(p);
  }
  next.push_back(peer);
  // The new peer competes too, so one with a last use below all others is itself dropped. A full
  // list of 64 plus a new device is 65, and one pass brings it back.
  while (next.size() > kMaxPeers) {
    // min_element gives the first of equal ones, in list order.
    next.erase(std::min_element(next.begin(), next.end(), [](const PairedPeer& a, const PairedPeer& b) {
      return a.last_used < b.last_used;
    }));
  }
  SW_TRY_VOID(save(next));
  peers_ = std::move(next);
  return peer;
}

base::Result<bool, StoreError> Keyring::forget(const keys::PublicKey& key) {
  std::lock_guard lock(mutex_);
  SW_TRY_VOID(reload());
  std::vector<PairedPeer> next;
  for (const auto& p : peers_) {
    if (p.key != key) next.push_back(p);
  }
  if (next.size() == peers_.size()) return false;
  SW_TRY_VOID(save(next));
  peers_ = std::move(next);
  return true;
}

base::Result<bool, StoreError> Keyring::rename(const keys::PublicKey& key, std::string_view name) {
  if (!valid_name(name)) return unreadable(Unreadable::PeerName);
  std::lock_guard lock(mutex_);
  SW_TRY_VOID(reload());
  std::vector<PairedPeer> next = peers_;
  // An unknown key and an unchanged name both end the search without a match, so neither causes a
  // save. The edit is made on the copy and keeps the entry's place and last use.
  const auto it = std::find_if(next.begin(), next.end(), [&](const PairedPeer& p) { return p.key == key && p.name != name; });
  if (it == next.end()) return false;
  it->name = std::string(name);
  SW_TRY_VOID(save(next));
  peers_ = std::move(next);
  return true;
}

}  // namespace transport::secure::store
