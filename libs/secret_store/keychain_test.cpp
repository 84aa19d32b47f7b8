#include "secret_store/keychain.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "macsim/control.hpp"
#include "macsim/security.hpp"
#include "macsim/testing/main_thread.hpp"

namespace secret_store::keychain {
namespace {

namespace fs = std::filesystem;

base::SecretBytes secret(std::string_view text) { return base::SecretBytes(text.begin(), text.end()); }

class KeychainVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    macsim::control().reset();
    std::string pattern = (fs::temp_directory_path() / "sidewell-vault-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    macsim::control().change([&](macsim::Control& c) { c.keychain.folder = (folder_ / "keychain").string(); });
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    EXPECT_EQ(macsim::testing::leftovers(), "");
  }
  std::size_t items() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder_ / "keychain")) ++n;
    return n;
  }

  fs::path folder_;
};

TEST_F(KeychainVaultTest, AFirstSaveAddsTheItemAndLaterOnesReplaceIt) {
  KeychainVault vault(kHostKeysService, "host");
  auto nothing = vault.load();
  ASSERT_TRUE(nothing.ok()) << nothing.error();
  EXPECT_FALSE(nothing->has_value());

  ASSERT_TRUE(vault.save(secret("first image")).ok());
  ASSERT_TRUE(vault.save(secret("second image")).ok());
  EXPECT_EQ(vault.load().value(), secret("second image"));
  EXPECT_EQ(items(), 1u);

  // Another account is another item, beside the first.
  KeychainVault other(kHostKeysService, "guest");
  EXPECT_FALSE(other.load()->has_value());
  ASSERT_TRUE(other.save(secret("guest image")).ok());
  EXPECT_EQ(vault.load().value(), secret("second image"));
  EXPECT_EQ(other.load().value(), secret("guest image"));
  EXPECT_EQ(items(), 2u);

  EXPECT_EQ(vault.set_aside().error(), "this store cannot keep unreadable keys aside");
  EXPECT_EQ(describe(kHostKeysService, "host"), "the Keychain (com.farrowgate.sidewell.host-keys, host)");
}

TEST_F(KeychainVaultTest, FailuresCarryTheSystemsMessageOrTheCode) {
  KeychainVault vault(kHostKeysService, "host");
  ASSERT_TRUE(vault.save(secret("image")).ok());
  struct Case {
    const char* what;
    std::optional<std::int32_t> read, write;
    std::string load, save;  // the failure's text; empty: it works
    std::string stored;      // what a working load finds
  };
  const Case cases[] = {
      {"a read refused for want of the user", errSecInteractionNotAllowed, std::nullopt,
       "Keychain: the keychain may not ask the user now", "", ""},
      {"a write failing with a code the system has no text for", std::nullopt, -25293, "",
       "Keychain: error code -25293", "new image"},
  };
  for (const Case& c : cases) {
    macsim::control().change([&](macsim::Control& m) {
      m.keychain.read_error = c.read;
      m.keychain.write_error = c.write;
    });
    const auto loaded = vault.load();
    if (c.load.empty()) {
      EXPECT_EQ(loaded.value(), secret(c.stored)) << c.what;
    } else {
      EXPECT_EQ(loaded.error(), c.load) << c.what;
    }
    const auto saved = vault.save(secret("new image"));
    if (c.save.empty()) {
      EXPECT_TRUE(saved.ok()) << c.what;
    } else {
      EXPECT_EQ(saved.error(), c.save) << c.what;
    }
  }
  EXPECT_EQ(status_text(errSecItemNotFound), "the item cannot be found in the keychain");
}

// CoreFoundation may give no direct pointer to a string's text: the
// system's message is copied out instead, never replaced by the bare code.
TEST_F(KeychainVaultTest, TheSystemsMessageAlsoWithoutADirectPointer) {
  macsim::control().change([](macsim::Control& c) {
    c.direct_string_pointers = false;
    c.keychain.read_error = errSecInteractionNotAllowed;
  });
  EXPECT_EQ(status_text(errSecItemNotFound), "the item cannot be found in the keychain");
  KeychainVault vault(kHostKeysService, "host");
  EXPECT_EQ(vault.load().error(), "Keychain: the keychain may not ask the user now");
  EXPECT_EQ(status_text(-25293), "error code -25293");
}

}  // namespace
}  // namespace secret_store::keychain
