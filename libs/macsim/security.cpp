// Security: generic-password items, one file each in the keychain folder.

#include "macsim/security.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/hex.hpp"
#include "base/secret.hpp"
#include "macsim/detail/classes.hpp"
#include "macsim/detail/foundation.hpp"
#include "macsim/detail/world.hpp"

namespace macsim::detail {
namespace {

// Keeps each generic-password item in its own file in a private folder and answers the SecItem
// calls from there. A call turns its dictionary into an Item, and the item's service and account
// give the file name. Lookups read that file; adds and updates share store(), which writes a
// synced temporary file and then links or renames it into place. The configured folder and forced
// errors are copied from the world's settings before the lock that serialises file access is
// taken. Failures come back as OSStatus values, and file trouble is also reported to stderr and
// the trace.
StaticString g_class("class");
StaticString g_class_generic_password("genp");
StaticString g_attr_service("svce");
StaticString g_attr_account("acct");
StaticString g_value_data("v_Data");
StaticString g_return_data("r_Data");
StaticString g_match_limit("m_Limit");
StaticString g_match_limit_one("m_LimitOne");

// One keychain call at a time, as the keychain serialises access to its items.
std::mutex g_items_lock;
// Goes into temporary file names, so two writes in one process get different names.
std::atomic<std::uint64_t> g_temporary_serial{0};

// The names are copied out of the dictionary, but data is not.
struct Item {
  std::string service, account;
  // Borrowed from the caller's dictionary without a retain, so that dictionary must outlive the
  // Item.
  const Data* data = nullptr;  // kSecValueData, when given
  bool return_data = false;
};

bool is_string(const objc_object* o) { return o && is_kind_of(o, string_class()); }

// The query's or attributes' keys: only those the host's key store uses.
std::optional<Item> read_item(CFDictionaryRef dictionary, bool needs_names) {
  if (!dictionary) return std::nullopt;
  const auto* d = as<Dictionary>(dictionary);
  Item item;
  // Separate flags rather than tests for empty strings: an account given as "" counts as present.
  bool generic = false, has_service = false, has_account = false;
  for (const auto& [key, value] : d->entries) {
    if (!is_string(key)) return std::nullopt;
    // Keys are matched by text, not by address, so another string object with the same text works
    // as well as the exported constant.
    const std::string& name = static_cast<const String*>(key)->text;
    if (name == g_class.text) {
      if (!is_string(value) || static_cast<const String*>(value)->text != g_class_generic_password.text)
        return std::nullopt;
      generic = true;
    } else if (name == g_attr_service.text || name == g_attr_account.text) {
      if (!is_string(value)) return std::nullopt;
      (name == g_attr_service.text ? item.service : item.account) = static_cast<const String*>(value)->text;
      (name == g_attr_service.text ? has_service : has_account) = true;
    } else if (name == g_value_data.text) {
      if (CFGetTypeID(value) != CFDataGetTypeID()) return std::nullopt;
      item.data = static_cast<const Data*>(value);
    } else if (name == g_return_data.text) {
      if (CFGetTypeID(value) != CFBooleanGetTypeID()) return std::nullopt;
      item.return_data = static_cast<const BooleanObject*>(value)->value;
    } else if (name == g_match_limit.text) {
      // Checked but not stored: service and account name one file, so a lookup can match one item
      // at most.
      if (!is_string(value) || static_cast<const String*>(value)->text != g_match_limit_one.text) return std::nullopt;
    } else {
      // An unknown key fails the whole call with errSecParam instead of being ignored, so a new
      // key needs its own branch here.
      return std::nullopt;
    }
  }
  // A query with class and service but no account stops here. The changes of an update skip this
  // test, as they carry only the new data.
  if (needs_names && !(generic && has_service && has_account)) return std::nullopt;
  return item;
}

// Service "ab" with account "c" gives "6162.63.item". Hex keeps slashes and dots in the names out
// of the path, and the dot between the parts keeps this pair apart from "a" with "bc", which gives
// "61.6263.item".
std::string item_file(const Item& item) {
  return base::to_hex(base::as_bytes(item.service)) + "." + base::to_hex(base::as_bytes(item.account)) + ".item";
}

void complain(const std::string& what) {
  std::fprintf(stderr, "macsim: keychain: %s\n", what.c_str());
  trace("event", "keychain refused", {{"why", what}});
}

// Only this user may read what holds keys.
bool private_to_us(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

// The folder, made 0700 when missing; refused when others may read it.
OSStatus open_folder(const std::string& folder, base::UniqueFd& out) {
  if (folder.empty()) return errSecNotAvailable;
  const std::filesystem::path path(folder);
  std::error_code ec;
  // The error code is not looked at: if the parents are missing, mkdir below fails and reports
  // why.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // An existing folder is accepted here with its mode unchanged; the check after opening decides
  // whether it may be used.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    complain(fmt::format("cannot make the folder {}: {}", folder, std::strerror(errno)));
    return errSecIO;
  }
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. Owner and mode are then read
  // from the open descriptor, so they belong to the very folder the later openat calls use.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    complain(fmt::format("cannot open the folder {}: {}", folder, std::strerror(errno)));
    return errSecIO;
  }
  // Any group or other bit is enough to refuse: 0750 & 077 leaves 050, while 0700 leaves 0.
  if (!private_to_us(st)) {
    complain(fmt::format("the folder {} is not this user's alone (mode {:o}); not used", folder, st.st_mode & 0777));
    return errSecIO;
  }
  out = std::move(fd);
  return errSecSuccess;
}

// The item's bytes; errSecItemNotFound when there is none.
OSStatus read_file(int folder, const std::string& name, base::SecretBytes* bytes) {
  base::UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return errSecItemNotFound;
    complain(fmt::format("cannot open the item {}: {}", name, std::strerror(errno)));
    return errSecIO;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !private_to_us(st)) {
    complain(fmt::format("the item {} is not a file of this user's alone; not used", name));
    return errSecIO;
  }
  // A null `bytes` asks only whether a usable item exists; the owner, mode and file type checks
  // have still been made.
  if (!bytes) return errSecSuccess;
  bytes->clear();
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Earlier rounds may have left part of the secret in the stack buffer, so it is wiped on
      // this way out as well.
      base::wipe(chunk, sizeof chunk);
      complain(fmt::format("cannot read the item {}: {}", name, std::strerror(errno)));
      return errSecIO;
    }
    if (n == 0) break;
    bytes->insert(bytes->end(), chunk, chunk + n);
  }
  base::wipe(chunk, sizeof chunk);
  return errSecSuccess;
}

// Writes `data` to a new temporary file in the folder, synced; its name.
OSStatus write_temporary(int folder, const std::string& name, const std::vector<std::uint8_t>& data,
                         std::string& temporary) {
  // Item "6162.63.item" in process 812 with serial 0 becomes ".6162.63.item.812.0.new". The ending
  // differs from ".item", so a leftover is not taken for an item.
  temporary = fmt::format(".{}.{}.{}.new", name, ::getpid(), g_temporary_serial.fetch_add(1));
  base::UniqueFd fd(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    complain(fmt::format("cannot write the item {}: {}", name, std::strerror(errno)));
    return errSecIO;
  }
  // The umask can take bits away from the mode given to openat; this sets exactly 0600.
  bool ok = ::fchmod(fd.get(), 0600) == 0;
  // A write may take only part of the data: with 10 bytes and a first result of 6, the next round
  // writes the last 4 from offset 6. Empty data skips the loop and leaves an empty file.
  for (std::size_t at = 0; ok && at < data.size();) {
    const ssize_t n = ::write(fd.get(), data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else at += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so the name never points at bytes not on disk.
  ok = ok && ::fsync(fd.get()) == 0;
  // close stands first so that it runs even after a failed write, and release() gives up ownership
  // so the descriptor is not closed twice.
  ok = ::close(fd.release()) == 0 && ok;
  if (!ok) {
    complain(fmt::format("cannot write the item {}: {}", name, std::strerror(errno)));
    ::unlinkat(folder, temporary.c_str(), 0);
    return errSecIO;
  }
  return errSecSuccess;
}

// Puts the temporary file in place: a new name (`replace` false; the
// item must not exist) or over the existing item.
OSStatus put_in_place(int folder, const std::string& temporary, const std::string& name, bool replace) {
  // Holds errno from the link or rename, since the unlinkat that follows may overwrite it.
  int failed = 0;
  if (replace) {
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) failed = errno;
  } else {
    // link refuses an existing name, where rename would replace it.
    if (::linkat(folder, temporary.c_str(), folder, name.c_str(), 0) != 0) failed = errno;
    ::unlinkat(folder, temporary.c_str(), 0);
  }
  if (failed == EEXIST) return errSecDuplicateItem;
  if (failed != 0) {
    // Only a failed rename leaves the temporary name behind; the link branch has already removed
    // it.
    if (replace) ::unlinkat(folder, temporary.c_str(), 0);
    complain(fmt::format("cannot store the item {}: {}", name, std::strerror(failed)));
    return errSecIO;
  }
  // Syncing the file does not cover its directory entry, so the folder is synced too. The item
  // already has its name by now, so errSecIO from here does not mean that nothing was stored.
  if (::fsync(folder) != 0) {
    complain(fmt::format("cannot sync the folder after storing {}: {}", name, std::strerror(errno)));
    return errSecIO;
  }
  return errSecSuccess;
}

// Returns a copy, so the world's lock is released before any file work begins.
KeychainControl settings() {
  World& w = world();
  std::lock_guard lock(w.lock);
  return w.control.keychain;
}

// What the trace shows of an item: its names, without the secret data.
nlohmann::json named(const Item& item) { return {{"service", item.service}, {"account", item.account}}; }

// The caller must have made sure that item.data is not null. A configured write error is returned
// before the disk is touched.
OSStatus store(const Item& item, bool replace) {
  const macsim::KeychainControl kc = settings();
  if (kc.write_error) return *kc.write_error;
  std::lock_guard lock(g_items_lock);
  base::UniqueFd folder;
  if (OSStatus s = open_folder(kc.folder, folder); s != errSecSuccess) return s;
  const std::string name = item_file(item);
  if (replace) {
    // rename would create a missing item, so an update first checks that the file is there and
    // otherwise returns errSecItemNotFound. The lock is held from this check until the new file is
    // in place.
    if (OSStatus s = read_file(folder.get(), name, nullptr); s != errSecSuccess) return s;
  }
  std::string temporary;
  if (OSStatus s = write_temporary(folder.get(), name, item.data->bytes, temporary); s != errSecSuccess) return s;
  return put_in_place(folder.get(), temporary, name, replace);
}

}  // namespace

// The strings are static objects without a class of their own until this runs; is_string relies on
// isa to recognise them as keys and values.
void define_security_classes() {
  for (StaticString* s : {&g_class, &g_class_generic_password, &g_attr_service, &g_attr_account, &g_value_data,
                          &g_return_data, &g_match_limit, &g_match_limit_one})
    s->isa = string_class();
}

}  // namespace macsim::detail

using namespace macsim::detail;

extern "C" {

const CFStringRef kSecClass = ref<CFStringRef>(&g_class);
const CFStringRef kSecClassGenericPassword = ref<CFStringRef>(&g_class_generic_password);
const CFStringRef kSecAttrService = ref<CFStringRef>(&g_attr_service);
const CFStringRef kSecAttrAccount = ref<CFStringRef>(&g_attr_account);
const CFStringRef kSecValueData = ref<CFStringRef>(&g_value_data);
const CFStringRef kSecReturnData = ref<CFStringRef>(&g_return_data);
const CFStringRef kSecMatchLimit = ref<CFStringRef>(&g_match_limit);
const CFStringRef kSecMatchLimitOne = ref<CFStringRef>(&g_match_limit_one);

OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result) {
  ensure_classes();
  // Cleared first, so the caller finds null after every failure and after a lookup that did not
  // ask for data.
  if (result) *result = nullptr;
  const auto item = read_item(query, true);
  // A lookup may not carry data, and asking for data needs somewhere to put it.
  if (!item || item->data || (item->return_data && !result)) return errSecParam;
  trace("call", "SecItemCopyMatching", named(*item));
  const macsim::KeychainControl kc = settings();
  if (kc.read_error) return *kc.read_error;
  std::lock_guard lock(g_items_lock);
  base::UniqueFd folder;
  if (OSStatus s = open_folder(kc.folder, folder); s != errSecSuccess) return s;
  base::SecretBytes bytes;
  if (OSStatus s = read_file(folder.get(), item_file(*item), item->return_data ? &bytes : nullptr); s != errSecSuccess)
    return s;
  // The caller owns the new object and must release it, as usual for Core Foundation's Copy
  // functions.
  if (item->return_data) *result = CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
  return errSecSuccess;
}

OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef* result) {
  ensure_classes();
  const auto item = read_item(attributes, true);
  // The new item is not handed back, so a non-null `result` is refused. An existing item gives
  // errSecDuplicateItem from the link step.
  if (!item || !item->data || item->return_data || result) return errSecParam;
  trace("call", "SecItemAdd", named(*item));
  return store(*item, false);
}

OSStatus SecItemUpdate(CFDictionaryRef query, CFDictionaryRef attributes_to_update) {
  ensure_classes();
  auto item = read_item(query, true);
  const auto change = read_item(attributes_to_update, false);
  // The query only names the item and the changes only bring new data; a non-empty service or
  // account among the changes is refused, so an item cannot be renamed this way.
  if (!item || item->data || item->return_data || !change || !change->data || change->return_data ||
      !change->service.empty() || !change->account.empty())
    return errSecParam;
  trace("call", "SecItemUpdate", named(*item));
  // The query's names now go with the new bytes, which still belong to attributes_to_update.
  item->data = change->data;
  return store(*item, true);
}

// Returns a new string for the caller to release, or null for a status not listed, so callers need
// a fallback text.
CFStringRef SecCopyErrorMessageString(OSStatus status, void*) {
  const char* text = nullptr;
  switch (status) {
    case errSecSuccess: text = "no error"; break;
    case errSecIO: text = "the keychain could not be read or written"; break;
    case errSecParam: text = "a parameter is not valid"; break;
    case errSecNotAvailable: text = "no keychain is available"; break;
    case errSecDuplicateItem: text = "the item is already in the keychain"; break;
    case errSecItemNotFound: text = "the item cannot be found in the keychain"; break;
    case errSecInteractionNotAllowed: text = "the keychain may not ask the user now"; break;
    default: return nullptr;
  }
  return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
}

}  // extern "C"
