/*
 * Runs open_keyring against an in-memory vault and checks the returned keyring, the log lines and
 * what the store holds afterwards. Each call of the opener makes a new vault over one shared
 * state, so a second open sees what the first one saved, as a restarted host would. Failures are
 * switched on in that state before the open. The last test passes the keyring on to HostSecurity
 * and looks for pairing codes in the log.
 */
#include "host_core/pairing_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_core/pairing.hpp"
#include "transport/testing/vault.hpp"

namespace host_core::pairing_commands {
namespace {

using transport::testing::MemoryVault;
using transport::testing::VaultState;

// Just text for messages: the vault is chosen by the opener, so this name has no effect on what is
// opened.
constexpr std::string_view kWhere = "the Keychain (com.example.keys, host)";

// Copies the secret bytes into a plain buffer that the tests can compare. No image stays none,
// which keeps a missing image apart from an empty one.
std::optional<base::Bytes> plain(const std::optional<base::SecretBytes>& image) {
  if (!image) return std::nullopt;
  return base::Bytes(image->begin(), image->end());
}

class OpenKeyringTest : public ::testing::Test {
 protected:
  base::Result<std::unique_ptr<transport::secure::store::Keyring>, std::string> open(
      bool keep_unreadable) {
    return open_keyring(
        [this] {
          // Counts the handles asked for, which shows how many steps open_keyring went through: 1
          // for a plain open, 3 for a start over.
          ++vaults_;
          return MemoryVault::over(state_);
        },
        kWhere, keep_unreadable, [this](std::string_view line) { log_.emplace_back(line); });
  }

  // Builds the expected line from the keyring that was returned, because a new host key is
  // generated and cannot be written down beforehand. The wording has to match the log line in
  // open_keyring's helper exactly.
  std::string key_line(const transport::secure::store::Keyring& keyring, std::size_t peers) {
    return "pairing: this host's key is " + keyring.public_key().fingerprint() + ", " +
           std::to_string(peers) + " paired device(s), keys in " + std::string(kWhere);
  }

  // The opener reads this member when it is called, so a test may put a fresh state here between
  // two opens.
  std::shared_ptr<VaultState> state_ = std::make_shared<VaultState>();
  std::vector<std::string> log_;
  int vaults_ = 0;
};

TEST_F(OpenKeyringTest, AnEmptyStoreGetsANewKeyringThatOpensAgain) {
  auto first = open(false);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(log_, std::vector<std::string>{key_line(**first, 0)});
  EXPECT_EQ(state_->saves(), 1);
  ASSERT_TRUE(state_->stored().has_value());

  log_.clear();
  auto again = open(false);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)->public_key(), (*first)->public_key());
  EXPECT_EQ(log_, std::vector<std::string>{key_line(**again, 0)});
  // Still the one save from creating the keyring: opening existing keys writes nothing back.
  EXPECT_EQ(state_->saves(), 1);
  EXPECT_EQ(vaults_, 2);
}

// The first keyring is destroyed at the end of the inner block, so the count of 1 has to come from
// the store and not from an object still in memory.
TEST_F(OpenKeyringTest, TheKeyLineCountsThePairedDevices) {
  {
    auto made = open(false);
    ASSERT_TRUE(made.ok());
    auto peer = transport::secure::store::PairedPeer::now(
        transport::secure::keys::Identity::generate().public_key(), 7, "Tab");
    ASSERT_TRUE((*made)->remember(peer).ok());
  }
  log_.clear();
  auto keyring = open(false);
  ASSERT_TRUE(keyring.ok());
  EXPECT_EQ(log_, std::vector<std::string>{key_line(**keyring, 1)});
}

TEST_F(OpenKeyringTest, UnreadableKeysAreSetAsideAndTheHostStartsOver) {
  const base::Bytes damaged = {'n', 'o', 't', ' ', 'k', 'e', 'y', 's'};
  state_->store(damaged);
  auto keyring = open(false);
  ASSERT_TRUE(keyring.ok()) << keyring.error();
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0],
            "pairing: cannot read the keys in " + std::string(kWhere) +
                " (the stored keys cannot be read: not a keyring); they are kept as memory (set "
                "aside), and this host starts with new keys: every device must pair again");
  EXPECT_EQ(log_[1], key_line(**keyring, 0));
  EXPECT_EQ(plain(state_->aside()), damaged);
  ASSERT_TRUE(state_->stored().has_value());
  // The stored image is now the new keyring; together with the check of aside, this shows the
  // damaged bytes were moved and not lost.
  EXPECT_NE(plain(state_->stored()), damaged);
  EXPECT_EQ(vaults_, 3);  // open, set aside, create
}

TEST_F(OpenKeyringTest, FailuresChangeNothing) {
  // This image is refused for its format version, while the one in the test above is refused as no
  // keyring at all.
  const base::Bytes damaged = {'S', 'W', 'K', 'R', 9};
  // A real keyring made in a separate state gives a readable image, so the load error cases can
  // fail for no other reason than the load error.
  auto readable = std::make_shared<VaultState>();
  {
    auto made = open_keyring([&] { return MemoryVault::over(readable); }, kWhere, false,
                             base::discard_log());
    ASSERT_TRUE(made.ok());
  }
  const base::Bytes good = *plain(readable->stored());
  const std::string where(kWhere);

  struct Case {
    const char* name;
    base::Bytes image;
    bool keep_unreadable;
    std::optional<std::string> load_error;
    std::optional<std::string> set_aside_error;
    std::string want;
  };
  const Case kCases[] = {
      {"unreadable keys are kept when asked", damaged, true, std::nullopt, std::nullopt,
       "cannot read the keys in " + where + ": the stored keys cannot be read: unknown format version"},
      // A passing vault failure must not cost every device its pairing.
      {"a vault load error is no unreadable image", good, false, "Keychain: interaction not allowed",
       std::nullopt,
       "cannot read the keys in " + where + ": the secret store failed: Keychain: interaction not allowed"},
      {"a vault load error with keep set", good, true, "Keychain: locked", std::nullopt,
       "cannot read the keys in " + where + ": the secret store failed: Keychain: locked"},
      {"keys that cannot be set aside", damaged, false, std::nullopt,
       "this store cannot keep unreadable keys aside",
       "cannot read the keys in " + where +
           " (the stored keys cannot be read: unknown format version), and cannot keep them aside "
           "to start over (this store cannot keep unreadable keys aside); nothing was changed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new state for each case resets the save count and the set-aside image, so nothing carries
    // over from the case before.
    state_ = std::make_shared<VaultState>();
    state_->store(c.image);
    state_->fail_load(c.load_error);
    state_->fail_set_aside(c.set_aside_error);
    log_.clear();
    auto keyring = open(c.keep_unreadable);
    ASSERT_FALSE(keyring.ok());
    EXPECT_EQ(keyring.error(), c.want);
    EXPECT_EQ(plain(state_->stored()), c.image);
    EXPECT_FALSE(state_->aside().has_value());
    // Placing the image with store does not count as a save, so 0 means open_keyring wrote
    // nothing.
    EXPECT_EQ(state_->saves(), 0);
    EXPECT_TRUE(log_.empty());
  }
}

TEST_F(OpenKeyringTest, AFailedStartOverGivesTheStoreError) {
  state_->store(base::Bytes{'x'});
  // Loading and setting aside still work; the first step to fail is the save of the new keyring.
  state_->fail_save("Keychain: disk full");
  auto keyring = open(false);
  ASSERT_FALSE(keyring.ok());
  // This error is the store's own text, without the "cannot read the keys in" opening that the
  // earlier failures get.
  EXPECT_EQ(keyring.error(), "the secret store failed: Keychain: disk full");
  // The old image was set aside before anything new was written.
  EXPECT_EQ(plain(state_->aside()), base::Bytes{'x'});
}

TEST_F(OpenKeyringTest, NoLogLineHoldsACode) {
  auto keyring = open(false);
  ASSERT_TRUE(keyring.ok());
  pairing::HostSecurity security({"studio", 1}, std::move(keyring).value(), {});
  std::vector<std::string> codes;
  for (int i = 0; i < 3; ++i) {
    codes.push_back(security.open_pairing().digits());
    // Without closing, open_pairing would keep the valid code and give the same digits in every
    // round; closing makes each round draw anew.
    security.close_pairing();
  }
  for (const auto& line : log_) {
    for (const auto& code : codes) EXPECT_EQ(line.find(code), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace host_core::pairing_commands
