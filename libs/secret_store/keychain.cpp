#include "secret_store/keychain.hpp"

#include <fmt/format.h>

#include <memory>
#include <type_traits>
#include <vector>

#include "macsim/security.hpp"

namespace secret_store::keychain {
namespace {

struct Release {
  void operator()(const void* ref) const { CFRelease(ref); }
};
template <class T>
using Ref = std::unique_ptr<std::remove_pointer_t<T>, Release>;

Ref<CFStringRef> string(std::string_view text) {
  return Ref<CFStringRef>(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                                  static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, 0));
}

Ref<CFDictionaryRef> dictionary(std::initializer_list<std::pair<const void*, const void*>> pairs) {
  std::vector<const void*> keys, values;
  for (const auto& [k, v] : pairs) {
    keys.push_back(k);
    values.push_back(v);
  }
  return Ref<CFDictionaryRef>(CFDictionaryCreate(nullptr, keys.data(), values.data(),
                                                 static_cast<CFIndex>(keys.size()), &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks));
}

std::string failure(OSStatus status) { return "Keychain: " + status_text(status); }

}  // namespace

std::string describe(std::string_view service, std::string_view account) {
  return fmt::format("the Keychain ({}, {})", service, account);
}

std::string status_text(int status) {
  if (CFStringRef message = SecCopyErrorMessageString(status, nullptr)) {
    Ref<CFStringRef> owned(message);
    if (const char* text = CFStringGetCStringPtr(message, kCFStringEncodingUTF8)) return text;
    // The direct pointer may be NULL for any string; a copy always works.
    std::vector<char> buffer(
        static_cast<std::size_t>(CFStringGetMaximumSizeForEncoding(CFStringGetLength(message), kCFStringEncodingUTF8)) + 1);
    if (CFStringGetCString(message, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8))
      return buffer.data();
  }
  return fmt::format("error code {}", status);
}

base::Result<std::optional<base::SecretBytes>, std::string> KeychainVault::load() {
  const auto service = string(service_);
  const auto account = string(account_);
  // Texts that are not UTF-8 cannot name an item; the keychain has none.
  if (!service || !account) return base::Err{failure(errSecParam)};
  const auto query = dictionary({{kSecClass, kSecClassGenericPassword},
                                 {kSecAttrService, service.get()},
                                 {kSecAttrAccount, account.get()},
                                 {kSecReturnData, kCFBooleanTrue},
                                 {kSecMatchLimit, kSecMatchLimitOne}});
  CFTypeRef result = nullptr;
  const OSStatus status = SecItemCopyMatching(query.get(), &result);
  Ref<CFTypeRef> owned(result);
  if (status == errSecItemNotFound) return std::optional<base::SecretBytes>();
  if (status != errSecSuccess) return base::Err{failure(status)};
  if (!result || CFGetTypeID(result) != CFDataGetTypeID()) return base::Err{failure(errSecParam)};
  const auto* data = static_cast<CFDataRef>(result);
  const UInt8* bytes = CFDataGetBytePtr(data);
  return std::optional<base::SecretBytes>(base::SecretBytes(bytes, bytes + CFDataGetLength(data)));
}

base::Result<void, std::string> KeychainVault::save(base::ByteSpan image) {
  const auto service = string(service_);
  const auto account = string(account_);
  if (!service || !account) return base::Err{failure(errSecParam)};
  const Ref<CFDataRef> data(CFDataCreate(nullptr, image.data(), static_cast<CFIndex>(image.size())));
  const auto attributes = dictionary({{kSecClass, kSecClassGenericPassword},
                                      {kSecAttrService, service.get()},
                                      {kSecAttrAccount, account.get()},
                                      {kSecValueData, data.get()}});
  OSStatus status = SecItemAdd(attributes.get(), nullptr);
  if (status == errSecDuplicateItem) {
    const auto query = dictionary(
        {{kSecClass, kSecClassGenericPassword}, {kSecAttrService, service.get()}, {kSecAttrAccount, account.get()}});
    const auto change = dictionary({{kSecValueData, data.get()}});
    status = SecItemUpdate(query.get(), change.get());
  }
  if (status != errSecSuccess) return base::Err{failure(status)};
  return base::ok;
}

base::Result<std::string, std::string> KeychainVault::set_aside() { return base::Err{std::string(kCannotSetAside)}; }

}  // namespace secret_store::keychain
