// The host's keys in the stand-in's keychain, opened as the engine start
// opens them: the key opener with the account from the environment.

#include "macos_host/apple/keys.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "macos_host/apple/app_service.hpp"
#include "macsim/control.hpp"
#include "macsim/testing/main_thread.hpp"

namespace macos_host::apple::keys {
namespace {

namespace fs = std::filesystem;

// Reads in binary, so that an item can be searched and compared byte for byte. A file that cannot
// be opened gives an empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class KeysTest : public ::testing::Test {
 protected:
  // A reset and a new folder for each test keep the items of one test out of the next.
  void SetUp() override {
    macsim::control().reset();
    // mkdtemp writes the unique name over the six X's in place, so it needs a mutable string, and
    // root_ takes the name only after the call.
    std::string pattern = (fs::temp_directory_path() / "sidewell-keys-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    macsim::control().change([&](macsim::Control& c) { c.keychain.folder = folder().string(); });
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    EXPECT_EQ(macsim::testing::leftovers(), "");
  }
  fs::path folder() const { return root_ / "keychain"; }
  // directory_iterator throws when the folder is missing: call this after a start has stored an
  // item, or check fs::exists first.
  std::vector<fs::path> items() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path());
    return out;
  }

  struct Opened {
    bool ok = false;
    std::string error;
    std::vector<std::string> lines;
    std::string key;  // the fingerprint the key line names
  };
  // The key opener of the engine start, with SIDEWELL_KEYCHAIN_ACCOUNT as given.
  Opened open(std::optional<std::string> account) {
    Opened out;
    // The lookup stands for the environment: an empty optional means the account variable is
    // unset, and every other name reads as unset too.
    auto opener = app_service::key_opener([account](std::string_view name) -> std::optional<std::string> {
      if (name == "SIDEWELL_KEYCHAIN_ACCOUNT") return account;
      return std::nullopt;
    });
    auto security = opener(root_, host_core::pairing::HostLabel{"Mac", 7},
                           [&](std::string_view line) { out.lines.emplace_back(line); });
    out.ok = security.ok();
    if (!security.ok()) out.error = security.error();
    const std::string prefix = "pairing: this host's key is ";
    for (const std::string& line : out.lines) {
      // Takes the text between the prefix and the first comma: the prefix is 28 characters, so
      // with a comma at 32 the key is the 4 characters from 28.
      if (line.starts_with(prefix)) out.key = line.substr(prefix.size(), line.find(',') - prefix.size());
    }
    return out;
  }

  fs::path root_;
};

// The tail of the key line for the default account with nothing paired; comparing whole lines pins
// the item's description as well.
const std::string kHostLine = ", 0 paired device(s), keys in the Keychain (com.farrowgate.sidewell.host-keys, host)";

TEST_F(KeysTest, TheFirstStartMakesOnePrivateItemThatTheNextStartFinds) {
  const Opened first = open(std::nullopt);
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_EQ(first.lines.size(), 1u);
  EXPECT_EQ(first.lines[0], "pairing: this host's key is " + first.key + kHostLine);
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(fs::status(items()[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string image = read_bytes(items()[0]);
  // The item holds the keyring image, not the fingerprint people see.
  EXPECT_EQ(image.find(first.key), std::string::npos);

  // Each open builds a new opener, so an equal key has to come from the stored item.
  const Opened second = open(std::nullopt);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.key, first.key);
  EXPECT_EQ(items().size(), 1u);
}

TEST_F(KeysTest, AnAccountFromTheEnvironmentKeepsItsOwnItemAndSaysSo) {
  const Opened host = open(std::nullopt);
  ASSERT_TRUE(host.ok) << host.error;

  const Opened lab = open("lab bench");
  ASSERT_TRUE(lab.ok) << lab.error;
  // An account of its own adds one line ahead of the key line.
  ASSERT_EQ(lab.lines.size(), 2u);
  EXPECT_EQ(lab.lines[0], "app: keyring from SIDEWELL_KEYCHAIN_ACCOUNT: Keychain account lab bench");
  EXPECT_EQ(lab.lines[1], "pairing: this host's key is " + lab.key +
                              ", 0 paired device(s), keys in the Keychain (com.farrowgate.sidewell.host-keys, "
                              "lab bench)");
  EXPECT_NE(lab.key, host.key);
  EXPECT_EQ(items().size(), 2u);

  // "host", empty or not UTF-8 are the default account: its item, no line.
  for (const std::string& account : {std::string("host"), std::string(), std::string("\xff\xfe")}) {
    const Opened again = open(account);
    ASSERT_TRUE(again.ok) << again.error;
    ASSERT_EQ(again.lines.size(), 1u) << account;
    EXPECT_EQ(again.key, host.key) << account;
  }
  // Going back to the second account shows that the default opens in between neither replaced nor
  // removed its item.
  EXPECT_EQ(open("lab bench").key, lab.key);
  EXPECT_EQ(items().size(), 2u);
}

TEST_F(KeysTest, ACorruptItemFailsTheStartAndStaysByteForByte) {
  ASSERT_TRUE(open(std::nullopt).ok);
  ASSERT_EQ(items().size(), 1u);
  const fs::path item = items()[0];
  // The explicit length keeps the zero byte: 4 letters, 2 control bytes and 21 characters of text
  // make 27. Without it the string would end after "SWKR".
  const std::string corrupt("SWKR\x00\x07 not a keyring at all", 27);
  {
    // The block closes the stream, so the bytes are in the file before the next open reads it.
    std::ofstream out(item, std::ios::binary | std::ios::trunc);
    out << corrupt;
  }
  const Opened opened = open(std::nullopt);
  ASSERT_FALSE(opened.ok);
  // The reason in the brackets is left open; only the words around it are fixed.
  EXPECT_TRUE(opened.error.starts_with(
      "cannot read the keys in the Keychain (com.farrowgate.sidewell.host-keys, host) ("))
      << opened.error;
  EXPECT_TRUE(opened.error.ends_with(
      "), and cannot keep them aside to start over (this store cannot keep unreadable keys aside); nothing was "
      "changed"))
      << opened.error;
  EXPECT_EQ(read_bytes(item), corrupt);
  EXPECT_EQ(items().size(), 1u);
}

TEST_F(KeysTest, AKeychainThatCannotBeReadFailsWithItsMessage) {
  // Set before the first open, so no item exists yet: a failed read must not pass for a missing
  // item and lead to a new key.
  macsim::control().change([](macsim::Control& c) { c.keychain.read_error = -25293; });
  const Opened opened = open(std::nullopt);
  ASSERT_FALSE(opened.ok);
  EXPECT_NE(opened.error.find("Keychain: error code -25293"), std::string::npos) << opened.error;
  // The && keeps items() from running on a missing folder; a missing folder and an empty one both
  // pass.
  EXPECT_FALSE(fs::exists(folder()) && !items().empty());
}

}  // namespace
}  // namespace macos_host::apple::keys
