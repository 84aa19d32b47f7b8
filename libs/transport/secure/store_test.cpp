/*
 * Checks the image format byte by byte, then the keyring's behaviour over a vault held in memory.
 * The builders near the top derive keys, identities and device ids from small numbers, so a number
 * stands for the same device across tests. ImageBytes writes images without encode, malformed ones
 * included, so decode is not tested against its own counterpart alone. The fixture shares one
 * VaultState between the test and the keyring: tests read, replace or break the stored image there
 * and compare it with what the keyring answers.
 */
#include "transport/secure/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "transport/testing/vault.hpp"

namespace transport::secure::store {
namespace {

using testing::MemoryVault;
using testing::VaultState;

// The same fill gives the same secret and so the same public key, which lets tests rebuild an
// identity instead of keeping it.
keys::Identity identity_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(fill);
  return keys::Identity(secret);
}

// An acceptable device key, distinct for each n.
keys::PublicKey key_of(std::uint8_t n) { return identity_of(static_cast<std::uint8_t>(n + 100)).public_key(); }

// The device id is 1000 + n, so peer(1, 10) has id 1001. Two peers with the same n share key and
// id, and remember treats them as one device.
PairedPeer peer(std::uint8_t n, std::uint64_t last_used, std::string name = "") {
  if (name.empty()) name = "device " + std::to_string(n);
  return PairedPeer{std::move(name), key_of(n), 1000u + n, last_used};
}

base::Bytes unhex(std::string_view text) { return base::from_hex(text).value(); }

// --- the stored image -----------------------------------------------------------

// An image by hand: header, count, then raw record bytes.
struct ImageBytes {
  base::Bytes bytes;
  ImageBytes& raw(base::ByteSpan b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  ImageBytes& text(std::string_view s) { return raw(base::as_bytes(s)); }
  ImageBytes& u8(std::uint8_t v) { return raw(base::ByteSpan(&v, 1)); }
  ImageBytes& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
  ImageBytes& u64(std::uint64_t v) {
    for (int i = 7; i >= 0; --i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // 39 bytes: 4 + 1 + 32 + 2. The count is written as given and need not match the records that
  // follow.
  ImageBytes& header(std::uint16_t count) {
    return text("SWKR").u8(1).raw(identity_of(7).secret()).u16(count);
  }
  // The length byte comes straight from the name's size, with no limit applied, so names of 0 or
  // 65 bytes can be built. The device id is 42 each time, so several records in one image share
  // it.
  ImageBytes& record(const keys::PublicKey& key, std::string_view name) {
    return raw(key.span()).u64(42).u64(1700000000).u8(static_cast<std::uint8_t>(name.size())).text(name);
  }
  ImageBytes& record(std::uint8_t n) { return record(key_of(n), "tablet"); }
  // Copies the first bytes, so one whole image serves several truncation cases. The size must not
  // exceed the length, or the end iterator would lie outside the buffer.
  ImageBytes cut(std::size_t size) const { return {base::Bytes(bytes.begin(), bytes.begin() + size)}; }
};

// Pins the layout in both directions. A round trip alone would still pass if encode and decode
// changed together.
TEST(StoreDecode, GoldenImage) {
  const keys::PublicKey key = key_of(1);
  const base::Bytes golden = unhex(
      "53574b52"                                                          // "SWKR"
      "01"                                                                // version 1
      "0707070707070707070707070707070707070707070707070707070707070707"  // identity secret
      "0001"                                                              // one peer
      + key.to_hex() +                                                    // its key
      "00000000000003e9"                                                  // device_id 1001
      "0000000065a0bc00"                                                  // last_used 1705032704
      "06" "746162c3a974");                                               // name "tabét"
  auto image = decode(golden);
  ASSERT_TRUE(image.ok()) << image.error().text();
  EXPECT_EQ(image->identity.public_key(), identity_of(7).public_key());
  ASSERT_EQ(image->peers.size(), 1u);
  // The name is five characters but six bytes, as the accented letter takes c3 a9 in UTF-8; the
  // length byte counts bytes.
  EXPECT_EQ(image->peers[0], (PairedPeer{"tab\xc3\xa9t", key, 1001, 1705032704}));
  const auto again = encode(image->identity, image->peers);
  EXPECT_EQ(base::to_hex(again), base::to_hex(golden));
}

TEST(StoreDecode, RoundTripsAFullKeyring) {
  std::vector<PairedPeer> peers;
  // Lengths run from 1 to 64, so every permitted one occurs once. The letters repeat after 26, so
  // the name of peer 26 is 27 times the letter a.
  for (std::uint8_t i = 0; i < kMaxPeers; ++i) peers.push_back(peer(i, i * 7u, std::string(1 + i % 64, 'a' + i % 26)));
  const auto id = identity_of(3);
  const auto image = encode(id, peers);
  auto decoded = decode(image);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_EQ(decoded->peers, peers);
  EXPECT_EQ(decoded->identity.public_key(), id.public_key());
}

TEST(StoreDecode, UnreadableImages) {
  // Exactly 39 bytes and itself valid; the cut cases below take 36, 37 and 38 of them.
  const ImageBytes empty_keyring = ImageBytes().header(0);
  // 39 + 49 + 6 = 94 bytes, so cutting at 87 leaves 48 of the 49 fixed bytes and cutting at 93
  // loses the last letter of the name.
  const ImageBytes one = ImageBytes().header(1).record(1);
  keys::PublicKey zero_key{};
  // A point of order 8 on Curve25519.
  const auto order_8 =
      keys::PublicKey::from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800").value();
  ImageBytes sixty_five = ImageBytes().header(65);
  for (std::uint8_t i = 0; i < 65; ++i) sixty_five.record(i);

  struct Case {
    const char* name;
    base::Bytes image;
    std::optional<Unreadable> cause;  // nothing: it decodes
  };
  // Several cases pin the order of the checks, since an image can be wrong in more than one way. A
  // wrong version is reported before a missing rest, and a bad name before a bad key. Limits are
  // tried on both sides: a 64-byte name decodes and a 65-byte one does not.
  const Case kCases[] = {
      {"empty", {}, Unreadable::Truncated},
      {"three_bytes", ImageBytes().text("SWK").bytes, Unreadable::Truncated},
      {"three_bytes_not_magic", ImageBytes().text("abc").bytes, Unreadable::Truncated},
      {"other_magic", ImageBytes().text("SWKX").u8(1).bytes, Unreadable::NotAKeyring},
      {"four_bytes_not_magic", ImageBytes().text("ABCD").bytes, Unreadable::NotAKeyring},
      {"magic_only", ImageBytes().text("SWKR").bytes, Unreadable::Truncated},
      {"version_2", ImageBytes().text("SWKR").u8(2).bytes, Unreadable::UnknownVersion},
      {"version_0_before_length", ImageBytes().text("SWKR").u8(0).raw(empty_keyring.bytes).bytes,
       Unreadable::UnknownVersion},
      {"identity_cut", empty_keyring.cut(36).bytes, Unreadable::Truncated},
      {"no_count", empty_keyring.cut(37).bytes, Unreadable::Truncated},
      {"half_a_count", empty_keyring.cut(38).bytes, Unreadable::Truncated},
      {"exactly_39_bytes_no_peers", empty_keyring.bytes, std::nullopt},
      {"one_byte_after_no_peers", ImageBytes(empty_keyring).u8(0).bytes, Unreadable::TrailingBytes},
      {"count_65_with_complete_records", sixty_five.bytes, Unreadable::TooManyPeers},
      {"record_under_49_bytes", one.cut(39 + 48).bytes, Unreadable::Truncated},
      {"count_2_one_record", ImageBytes().header(2).record(1).bytes, Unreadable::Truncated},
      {"name_length_0", ImageBytes().header(1).record(key_of(1), "").bytes, Unreadable::PeerName},
      {"name_length_65", ImageBytes().header(1).record(key_of(1), std::string(65, 'n')).bytes,
       Unreadable::PeerName},
      {"name_length_64", ImageBytes().header(1).record(key_of(1), std::string(64, 'n')).bytes, std::nullopt},
      {"name_cut", one.cut(one.bytes.size() - 1).bytes, Unreadable::Truncated},
      {"name_not_utf8", ImageBytes().header(1).record(key_of(1), "ab\xff").bytes, Unreadable::PeerName},
      {"name_with_tab", ImageBytes().header(1).record(key_of(1), "a\tb").bytes, Unreadable::PeerName},
      {"name_with_c1_control", ImageBytes().header(1).record(key_of(1), "a\xc2\x85").bytes, Unreadable::PeerName},
      {"all_zero_key", ImageBytes().header(1).record(zero_key, "tablet").bytes, Unreadable::PeerKey},
      {"order_8_key", ImageBytes().header(1).record(order_8, "tablet").bytes, Unreadable::PeerKey},
      {"bad_name_before_bad_key", ImageBytes().header(1).record(zero_key, "a\x01").bytes, Unreadable::PeerName},
      {"byte_after_last_record", ImageBytes(one).u8(0).bytes, Unreadable::TrailingBytes},
      {"duplicates_are_not_checked", ImageBytes().header(2).record(1).record(1).bytes, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = decode(c.image);
    if (!c.cause) {
      EXPECT_TRUE(got.ok()) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), StoreError::unreadable(*c.cause)) << got.error().text();
  }
}

TEST(StoreError, Texts) {
  EXPECT_EQ(StoreError::vault("Keychain: denied").text(), "the secret store failed: Keychain: denied");
  EXPECT_EQ(StoreError::unreadable(Unreadable::AnotherIdentity).text(),
            "the stored keys cannot be read: the store holds another identity");
  EXPECT_EQ(StoreError::unreadable(Unreadable::UnknownVersion).text(),
            "the stored keys cannot be read: unknown format version");
}

// --- the keyring -----------------------------------------------------------------

class KeyringTest : public ::testing::Test {
 protected:
  // state_ is empty at this point, so each fixture test starts with a generated identity, no peers
  // and one save already made. A fatal failure here keeps the test body from running on a null
  // keyring_.
  void SetUp() override {
    auto opened = Keyring::open(MemoryVault::over(state_));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    keyring_ = std::move(*opened);
  }

  // What the vault holds, decoded.
  std::vector<PairedPeer> stored_peers() const {
    // Read from the shared state, not through the keyring, so a test sees the saved order and
    // cannot be answered from memory.
    auto image = state_->stored();
    if (!image) return {};
    auto decoded = decode(*image);
    EXPECT_TRUE(decoded.ok());
    return decoded.ok() ? decoded->peers : std::vector<PairedPeer>{};
  }

  // Puts the image of another identity in the vault.
  void store_other_identity() { state_->store(encode(identity_of(9), {peer(5, 1)})); }

  // Also behind the vault inside the keyring, so what a test changes here is what the next load
  // meets.
  std::shared_ptr<VaultState> state_ = std::make_shared<VaultState>();
  std::unique_ptr<Keyring> keyring_;
};

TEST_F(KeyringTest, OpeningAnEmptyVaultCreatesAndSavesAKeyring) {
  ASSERT_TRUE(state_->stored().has_value());
  auto image = decode(*state_->stored());
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image->identity.public_key(), keyring_->public_key());
  EXPECT_TRUE(image->peers.empty());
  EXPECT_TRUE(keyring_->public_key().is_acceptable());

  auto again = Keyring::open(MemoryVault::over(state_));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->public_key(), keyring_->public_key()) << "reopening keeps the identity";
}

TEST(KeyringOpen, Failures) {
  struct Case {
    const char* name;
    std::function<void(VaultState&)> arrange;
    StoreError error;
  };
  // The second case starts from an empty vault: load gives nothing, open goes on to create, and
  // the save there fails.
  const Case kCases[] = {
      {"load_fails", [](VaultState& v) { v.fail_load("Keychain: locked"); }, StoreError::vault("Keychain: locked")},
      {"create_cannot_save", [](VaultState& v) { v.fail_save("Keychain: read-only"); },
       StoreError::vault("Keychain: read-only")},
      {"unreadable_image", [](VaultState& v) { v.store(base::as_bytes("SWKR\x02")); },
       StoreError::unreadable(Unreadable::UnknownVersion)},
      {"not_a_keyring", [](VaultState& v) { v.store(base::as_bytes("hello world")); },
       StoreError::unreadable(Unreadable::NotAKeyring)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<VaultState>();
    c.arrange(*state);
    const auto before = state->stored();
    auto opened = Keyring::open(MemoryVault::over(state));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), c.error) << opened.error().text();
    EXPECT_EQ(state->stored(), before) << "open repairs nothing";
  }
}

TEST(KeyringOpen, LoadsTheStoredIdentityAndPeers) {
  auto state = std::make_shared<VaultState>();
  const std::vector<PairedPeer> peers = {peer(1, 10), peer(2, 30), peer(3, 20)};
  state->store(encode(identity_of(4), peers));
  auto opened = Keyring::open(MemoryVault::over(state));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ((*opened)->public_key(), identity_of(4).public_key());
  EXPECT_EQ((*opened)->peers(), (std::vector<PairedPeer>{peer(2, 30), peer(3, 20), peer(1, 10)}));
  // Opening a stored image only reads. The image was put there through the state, which does not
  // count as a save.
  EXPECT_EQ(state->saves(), 0);
}

TEST_F(KeyringTest, PeersAreNewestFirstAndStableOnTies) {
  // Times 5, 9, 5, 9 make two ties. Inside each, the device remembered first stays first: 2 before
  // 4, then 1 before 3.
  for (const auto& p : {peer(1, 5), peer(2, 9), peer(3, 5), peer(4, 9)}) ASSERT_TRUE(keyring_->remember(p).ok());
  std::vector<std::string> names;
  for (const auto& p : keyring_->peers()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"device 2", "device 4", "device 1", "device 3"}));
  EXPECT_EQ(stored_peers(), (std::vector<PairedPeer>{peer(1, 5), peer(2, 9), peer(3, 5), peer(4, 9)}))
      << "the stored list keeps insertion order";
}

TEST_F(KeyringTest, RememberKeepsLastUseIncreasing) {
  struct Case {
    const char* name;
    std::uint64_t stored;
    std::uint64_t given;
    std::uint64_t kept;
  };
  const Case kCases[] = {
      {"older_time_goes_past_the_stored_one", 1000, 900, 1001},
      {"equal_time_goes_past_it", 1000, 1000, 1001},
      {"newer_time_is_kept", 1000, 2000, 2000},
      {"stays_at_the_largest_value", std::numeric_limits<std::uint64_t>::max(), 5,
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(keyring_->remember(peer(1, c.stored)).ok());
    auto stored = keyring_->remember(peer(1, c.given, "renamed"));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->last_used, c.kept) << "the record given back is the one stored";
    auto got = keyring_->peer(key_of(1));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->last_used, c.kept);
    EXPECT_EQ(got->name, "renamed");
    EXPECT_EQ(keyring_->peers().size(), 1u);
    // Clears the device for the next case. Without it the second case would find 1001 stored, and
    // its first remember would raise 1000 to 1002.
    ASSERT_TRUE(keyring_->forget(key_of(1)).ok());
  }
}

TEST_F(KeyringTest, ANewKeyWithTheSameDeviceIdReplacesTheOldEntry) {
  ASSERT_TRUE(keyring_->remember(peer(1, 10)).ok());
  ASSERT_TRUE(keyring_->remember(peer(2, 11)).ok());
  // Device id 1001 from device 1, but another key. The match on the id removes the old entry, so a
  // device that comes back with a new key is not listed twice.
  PairedPeer returning{"device 1", key_of(7), peer(1, 0).device_id, 12};
  ASSERT_TRUE(keyring_->remember(returning).ok());
  EXPECT_EQ(stored_peers(), (std::vector<PairedPeer>{peer(2, 11), returning}));
  EXPECT_FALSE(keyring_->peer(key_of(1)).has_value());
}

TEST_F(KeyringTest, ASixtyFifthDeviceDropsTheLeastRecentlyUsed) {
  for (std::uint8_t i = 0; i < kMaxPeers; ++i) {
    // Devices 10 and 20 share the oldest time; the first in list order goes.
    const std::uint64_t t = (i == 10 || i == 20) ? 1 : 100u + i;
    ASSERT_TRUE(keyring_->remember(peer(i, t)).ok());
  }
  // key_of(200) wraps its fill to 300 - 256 = 44, clear of the 100 to 163 used above, so this is a
  // new key and not a replacement. The list reaches 65, and devices 10 and 20 tie at last use 1.
  ASSERT_TRUE(keyring_->remember(peer(200, 1000)).ok());
  auto stored = stored_peers();
  ASSERT_EQ(stored.size(), kMaxPeers);
  EXPECT_EQ(stored.back(), peer(200, 1000)) << "the newest device stays";
  EXPECT_FALSE(keyring_->peer(key_of(10)).has_value());
  EXPECT_TRUE(keyring_->peer(key_of(20)).has_value());

  // A new device older than everyone is the least recently used itself.
  ASSERT_TRUE(keyring_->remember(peer(201, 0)).ok());
  // Its last use 0 is below the 1 of device 20, so the drop takes the new entry and the other 64
  // stay.
  EXPECT_FALSE(keyring_->peer(key_of(201)).has_value());
  EXPECT_EQ(keyring_->peers().size(), kMaxPeers);
}

TEST_F(KeyringTest, ForgetAndRename) {
  ASSERT_TRUE(keyring_->remember(peer(1, 10)).ok());
  ASSERT_TRUE(keyring_->remember(peer(2, 20)).ok());

  auto renamed = keyring_->rename(key_of(1), "Kitchen tablet");
  ASSERT_TRUE(renamed.ok());
  EXPECT_TRUE(*renamed);
  EXPECT_EQ(keyring_->peer(key_of(1))->name, "Kitchen tablet");
  EXPECT_EQ(keyring_->peer(key_of(1))->last_used, 10u) << "renaming keeps the last use";

  // The baseline for the two renames below: an unchanged name and an unknown key both give false,
  // which is not an error.
  const int saves = state_->saves();
  auto same = keyring_->rename(key_of(1), "Kitchen tablet");
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(*same);
  auto unknown = keyring_->rename(key_of(9), "Other");
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(state_->saves(), saves) << "nothing changed, nothing saved";

  auto forgotten = keyring_->forget(key_of(2));
  ASSERT_TRUE(forgotten.ok());
  EXPECT_TRUE(*forgotten);
  auto again = keyring_->forget(key_of(2));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(stored_peers(), (std::vector<PairedPeer>{PairedPeer{"Kitchen tablet", key_of(1), 1001, 10}}));
}

TEST_F(KeyringTest, BadNamesAreRefusedBeforeTheVaultIsAsked) {
  ASSERT_TRUE(keyring_->remember(peer(1, 10)).ok());
  // A remember or rename that gets past the name check loads the vault, so an unchanged count
  // shows that the check came first.
  const int loads = state_->loads();
  // One breach each: no bytes, one byte over the limit, a tab in the middle, the delete character,
  // and bytes that are not UTF-8.
  const std::string bad_names[] = {"", std::string(65, 'x'), "tab\there", "del\x7f", "\xff\xfe"};
  for (const auto& name : bad_names) {
    SCOPED_TRACE(base::to_hex(base::as_bytes(name)));
    PairedPeer bad = peer(3, 10);
    // Set afterwards, because peer() would replace a missing name with its default.
    bad.name = name;
    auto r = keyring_->remember(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), StoreError::unreadable(Unreadable::PeerName));
    auto n = keyring_->rename(key_of(1), name);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), StoreError::unreadable(Unreadable::PeerName));
  }
  EXPECT_EQ(state_->loads(), loads);
  // Asked after the load count is compared, since this lookup loads the vault itself.
  EXPECT_FALSE(keyring_->peer(key_of(3)).has_value());
}

// Every change against a vault that refuses it: memory keeps what the vault
// holds, and the vault keeps its image.
TEST_F(KeyringTest, MemoryNeverHoldsAStateTheVaultRefused) {
  ASSERT_TRUE(keyring_->remember(peer(1, 10)).ok());
  ASSERT_TRUE(keyring_->remember(peer(2, 20)).ok());
  const auto before = keyring_->peers();

  struct Fault {
    const char* name;
    std::function<void(VaultState&)> arrange;
    std::optional<StoreError> error;
  };
  // The four faults stop a change at different steps: the load, the decode, the identity
  // comparison and the save. Only the save fault lets the change get as far as encoding its new
  // list.
  const Fault kFaults[] = {
      {"save_fails", [](VaultState& v) { v.fail_save("disk full"); }, StoreError::vault("disk full")},
      {"load_fails", [](VaultState& v) { v.fail_load("locked"); }, StoreError::vault("locked")},
      {"another_identity", [this](VaultState&) { store_other_identity(); },
       StoreError::unreadable(Unreadable::AnotherIdentity)},
      {"damaged_image", [](VaultState& v) { v.store(base::as_bytes("SWKR\x01")); },
       StoreError::unreadable(Unreadable::Truncated)},
  };
  struct Change {
    const char* name;
    std::function<std::optional<StoreError>(Keyring&)> run;
  };
  auto error_of = [](const auto& result) -> std::optional<StoreError> {
    if (result.ok()) return std::nullopt;
    return result.error();
  };
  // Each would save on a working vault: the keys to forget and rename are stored, and the new name
  // differs. Otherwise the save fault would not be met.
  const Change kChanges[] = {
      {"remember", [&](Keyring& k) { return error_of(k.remember(peer(3, 30))); }},
      {"remember_same_key", [&](Keyring& k) { return error_of(k.remember(peer(1, 40, "new name"))); }},
      {"forget", [&](Keyring& k) { return error_of(k.forget(key_of(1))); }},
      {"rename", [&](Keyring& k) { return error_of(k.rename(key_of(2), "Study")); }},
  };
  for (const auto& fault : kFaults) {
    for (const auto& change : kChanges) {
      SCOPED_TRACE(std::string(fault.name) + " / " + change.name);
      // The good image, kept because two of the faults overwrite it.
      const auto image = state_->stored();
      fault.arrange(*state_);
      // For those two faults this is the foreign or damaged image, which the refused change must
      // not overwrite.
      const auto stored_during_fault = state_->stored();
      EXPECT_EQ(change.run(*keyring_), fault.error);
      EXPECT_EQ(keyring_->peers(), before);
      EXPECT_EQ(state_->stored(), stored_during_fault) << "the vault keeps its image";
      state_->fail_load(std::nullopt);
      state_->fail_save(std::nullopt);
      state_->store(*image);
    }
  }
  // Once the vault works again, changes go through.
  ASSERT_TRUE(keyring_->remember(peer(3, 30)).ok());
  EXPECT_EQ(stored_peers().size(), 3u);
}

TEST_F(KeyringTest, PeerAnswersNothingWhenTheStoreCannotBeRead) {
  ASSERT_TRUE(keyring_->remember(peer(1, 10)).ok());
  ASSERT_TRUE(keyring_->peer(key_of(1)).has_value());
  const auto own = state_->stored();
  store_other_identity();
  // reload refuses the foreign image, and peer turns that error into nothing instead of answering
  // from the list in memory.
  EXPECT_FALSE(keyring_->peer(key_of(1)).has_value());
  EXPECT_FALSE(keyring_->peer(key_of(5)).has_value()) << "not even the other identity's device";
  state_->fail_load("locked");
  EXPECT_FALSE(keyring_->peer(key_of(1)).has_value());
  state_->fail_load(std::nullopt);
  state_->store(*own);
  // The refusals left image_ as it was, so the returned bytes match and the old list is used
  // again.
  EXPECT_TRUE(keyring_->peer(key_of(1)).has_value()) << "its own image, once back, is read again";
}

TEST_F(KeyringTest, AnEmptiedVaultGetsTheListInMemoryBack) {
  ASSERT_TRUE(keyring_->remember(peer(1, 10)).ok());
  state_->clear();
  // reload takes an empty vault as success and leaves peers_ unchanged, unlike a failed load.
  EXPECT_TRUE(keyring_->peer(key_of(1)).has_value()) << "an empty vault keeps the list in memory";
  ASSERT_TRUE(keyring_->remember(peer(2, 20)).ok());
  EXPECT_EQ(stored_peers(), (std::vector<PairedPeer>{peer(1, 10), peer(2, 20)}));
  auto image = decode(*state_->stored());
  EXPECT_EQ(image->identity.public_key(), keyring_->public_key());
}

TEST_F(KeyringTest, TheStoredImageIsTheReference) {
  // A second keyring over the same store (another process, say).
  auto other = Keyring::open(MemoryVault::over(state_));
  ASSERT_TRUE(other.ok());
  // keyring_ has no part in this change; its list in memory is still empty until the lookup below
  // reloads.
  ASSERT_TRUE((*other)->remember(peer(1, 10)).ok());
  EXPECT_TRUE(keyring_->peer(key_of(1)).has_value());
  ASSERT_TRUE(keyring_->remember(peer(2, 20)).ok());
  EXPECT_EQ(stored_peers(), (std::vector<PairedPeer>{peer(1, 10), peer(2, 20)}))
      << "the change was made on the reloaded list";
}

// 8 x 8 = 64 distinct devices, just the most the list holds, so none is dropped and a lower count
// means a lost change. That would happen if two threads reloaded the same list and each saved its
// own version.
TEST_F(KeyringTest, ConcurrentChangesNeverLoseOneAnother) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads run.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 8; ++i) {
        const auto n = static_cast<std::uint8_t>(t * 8 + i);
        EXPECT_TRUE(keyring_->remember(peer(n, n)).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored_peers().size(), 64u);
  EXPECT_EQ(keyring_->peers().size(), 64u);
}

TEST(PairedPeer, NowUsesTheSystemClockInSeconds) {
  const auto seconds = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  // The system clock is not replaced here, so two readings bracket the call and a second may pass
  // between them. A clock set back during the test would make it fail.
  const auto before = seconds();
  const PairedPeer p = PairedPeer::now(key_of(1), 77, "Phone");
  const auto after = seconds();
  EXPECT_GE(p.last_used, before);
  EXPECT_LE(p.last_used, after);
  EXPECT_EQ(p.device_id, 77u);
  EXPECT_EQ(p.name, "Phone");
  EXPECT_EQ(p.key, key_of(1));
}

}  // namespace
}  // namespace transport::secure::store
