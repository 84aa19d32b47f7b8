#include "macsim/security.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/gcc_false_positive.hpp"
#include "macsim/control.hpp"
#include "macsim/testing/main_thread.hpp"

namespace macsim {
namespace {

namespace fs = std::filesystem;

struct Ref {
  CFTypeRef ref = nullptr;
  ~Ref() {
    if (ref) CFRelease(ref);
  }
};

CFStringRef str(const std::string& s) {
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s.data()), static_cast<CFIndex>(s.size()),
                                 kCFStringEncodingUTF8, 0);
}

// A dictionary of the generic-password keys; `data` and `return_data` when given.
CFDictionaryRef item(const std::string& service, const std::string& account, const std::string* data = nullptr,
                     bool return_data = false) {
  std::vector<const void*> keys{kSecClass, kSecAttrService, kSecAttrAccount};
  Ref s{str(service)}, a{str(account)}, d;
  std::vector<const void*> values{kSecClassGenericPassword, s.ref, a.ref};
  if (data) {
    d.ref = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(data->data()), static_cast<CFIndex>(data->size()));
    keys.push_back(kSecValueData);
    values.push_back(d.ref);
  }
  if (return_data) {
    keys.push_back(kSecReturnData);
    values.push_back(kCFBooleanTrue);
    keys.push_back(kSecMatchLimit);
    values.push_back(kSecMatchLimitOne);
  }
  return CFDictionaryCreate(nullptr, keys.data(), values.data(), static_cast<CFIndex>(keys.size()),
                            &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

CFDictionaryRef data_only(const std::string& data) {
  Ref d{CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(data.data()), static_cast<CFIndex>(data.size()))};
  const void* keys[] = {kSecValueData};
  const void* values[] = {d.ref};
  return CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

std::optional<std::string> message(OSStatus status) {
  CFStringRef s = SecCopyErrorMessageString(status, nullptr);
  if (!s) return std::nullopt;
  std::string out = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
  CFRelease(s);
  return out;
}

class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control().reset();
    std::string pattern = (fs::temp_directory_path() / "sidewell-macsim-keychain-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = root_ / "keychain";
    control().change([&](Control& c) { c.keychain.folder = folder_.string(); });
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    EXPECT_EQ(testing::leftovers(), "");
  }

  static OSStatus add(const std::string& service, const std::string& account, const std::string& data) {
    Ref q{item(service, account, &data)};
    return SecItemAdd(static_cast<CFDictionaryRef>(q.ref), nullptr);
  }
  static OSStatus update(const std::string& service, const std::string& account, const std::string& data) {
    Ref q{item(service, account)}, change{data_only(data)};
    return SecItemUpdate(static_cast<CFDictionaryRef>(q.ref), static_cast<CFDictionaryRef>(change.ref));
  }
  static std::pair<OSStatus, std::optional<std::string>> copy(const std::string& service, const std::string& account) {
    Ref q{item(service, account, nullptr, true)}, result;
    const OSStatus s = SecItemCopyMatching(static_cast<CFDictionaryRef>(q.ref), &result.ref);
    if (!result.ref) return {s, std::nullopt};
    EXPECT_EQ(CFGetTypeID(result.ref), CFDataGetTypeID());
    auto* data = static_cast<CFDataRef>(result.ref);
    return {s, std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                           static_cast<std::size_t>(CFDataGetLength(data)))};
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path root_, folder_;
};

TEST_F(SecurityTest, ItemsAreAddedFoundAndReplacedInPrivateFilesNamedByHex) {
  const std::string key("\x00\x01secret\xff", 9);
  EXPECT_EQ(copy("svc", "host").first, errSecItemNotFound);
  EXPECT_EQ(update("svc", "host", key), errSecItemNotFound);
  ASSERT_EQ(add("svc", "host", key), errSecSuccess);
  EXPECT_EQ(add("svc", "host", "other"), errSecDuplicateItem);
  EXPECT_EQ(copy("svc", "host"), std::make_pair(OSStatus{errSecSuccess}, std::optional<std::string>(key)));

  // "svc" and "host" in hex, and nothing else left in the folder.
  EXPECT_EQ(files(), std::vector<std::string>{"737663.686f7374.item"});
  EXPECT_EQ(fs::status(folder_).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder_ / files()[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_EQ(update("svc", "host", "replaced"), errSecSuccess);
  EXPECT_EQ(copy("svc", "host").second, "replaced");
  EXPECT_EQ(files().size(), 1u);

  // An account naming a path stays a name inside the folder, beside the first.
  ASSERT_EQ(add("svc", "../../escape", "x"), errSecSuccess);
  EXPECT_EQ(copy("svc", "../../escape").second, "x");
  EXPECT_EQ(copy("svc", "host").second, "replaced");
  EXPECT_EQ(files().size(), 2u);
  EXPECT_FALSE(fs::exists(root_ / "escape"));
}

TEST_F(SecurityTest, AFolderOrItemOthersCanReadIsRefusedAndLeftAlone) {
  ASSERT_EQ(add("svc", "host", "key"), errSecSuccess);
  const fs::path item_path = folder_ / files()[0];

  fs::permissions(item_path, fs::perms::group_read, fs::perm_options::add);
  EXPECT_EQ(copy("svc", "host").first, errSecIO);
  EXPECT_EQ(update("svc", "host", "new"), errSecIO);
  fs::permissions(item_path, fs::perms::group_read, fs::perm_options::remove);
  EXPECT_EQ(copy("svc", "host").second, "key");

  fs::permissions(folder_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  EXPECT_EQ(copy("svc", "host").first, errSecIO);
  EXPECT_EQ(add("svc", "guest", "key"), errSecIO);
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(SecurityTest, ControlsFailCallsAndOnlyAFewStatusesHaveAMessage) {
  ASSERT_EQ(add("svc", "host", "key"), errSecSuccess);
  control().change([](Control& c) { c.keychain.read_error = -25293; });
  EXPECT_EQ(copy("svc", "host").first, -25293);
  control().change([](Control& c) {
    c.keychain.read_error.reset();
    c.keychain.write_error = errSecInteractionNotAllowed;
  });
  EXPECT_EQ(copy("svc", "host").second, "key");
  EXPECT_EQ(update("svc", "host", "new"), errSecInteractionNotAllowed);
  EXPECT_EQ(add("svc", "guest", "new"), errSecInteractionNotAllowed);
  control().change([](Control& c) { c.keychain.folder.clear(); });
  EXPECT_EQ(copy("svc", "host").first, errSecNotAvailable);

  EXPECT_TRUE(message(errSecItemNotFound));
  EXPECT_TRUE(message(errSecDuplicateItem));
  EXPECT_FALSE(message(-25293));
  EXPECT_FALSE(message(-1));

  // What a caller gets wrong is a parameter error, not a crash.
  Ref no_account{[] {
    const void* keys[] = {kSecClass, kSecAttrService};
    const void* values[] = {kSecClassGenericPassword, CFSTR("svc")};
    return CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
  }()};
  CFTypeRef result = nullptr;
  EXPECT_EQ(SecItemCopyMatching(static_cast<CFDictionaryRef>(no_account.ref), &result), errSecParam);
  EXPECT_EQ(SecItemAdd(static_cast<CFDictionaryRef>(no_account.ref), nullptr), errSecParam);
}

// The controls made and dropped are read as unset (std::vector).
SW_GCC_FALSE_POSITIVE("-Wmaybe-uninitialized")
TEST(KeychainSettings, TheFolderComesFromTheEnvironmentOrHome) {
  struct Case {
    const char* what;
    std::optional<std::string> dir, home;
    std::string folder;
  };
  const Case cases[] = {
      {"the variable", "/srv/keys", "/home/u", "/srv/keys"},
      {"home", std::nullopt, "/home/u", "/home/u/.local/share/sidewell-sim/keychain"},
      {"neither", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto got = control_from_environment([&](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "SIDEWELL_SIM_KEYCHAIN_DIR") return c.dir;
      if (std::string(name) == "HOME") return c.home;
      return std::nullopt;
    });
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(got->keychain.folder, c.folder) << c.what;
  }
  const auto read = read_control_file(Control{}, R"({"keychain": {"folder": "/k", "read_error": -25300}})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->control.keychain.folder, "/k");
  EXPECT_EQ(read->control.keychain.read_error, -25300);
  EXPECT_FALSE(read_control_file(Control{}, R"({"keychain": {"path": "/k"}})").ok());
}
SW_GCC_FALSE_POSITIVE_END

}  // namespace
}  // namespace macsim
