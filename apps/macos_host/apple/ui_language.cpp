/*
 * Reads the user's language list straight from the global defaults domain and turns to NSLocale
 * when that yields no text. Each value is checked for its Core Foundation type before use, because
 * a defaults domain can hold any property list type. The chosen list then goes to the host core,
 * which makes the announced language from it.
 */
#include "macos_host/apple/ui_language.hpp"

#include "macos_host/apple/ffi.hpp"

namespace macos_host::apple::ui_language {
namespace {

// The null test comes first because CFGetTypeID must not be called on null.
bool is_array(const void* o) { return o && CFGetTypeID(o) == CFArrayGetTypeID(); }
bool is_string(const void* o) { return o && CFGetTypeID(o) == CFStringGetTypeID(); }

// The strings of an array, in order; other elements are skipped.
std::vector<std::string> strings_of(const void* array) {
  std::vector<std::string> out;
  if (!is_array(array)) return out;
  const auto* a = static_cast<CFArrayRef>(array);
  for (CFIndex i = 0, n = CFArrayGetCount(a); i < n; ++i) {
    const void* e = CFArrayGetValueAtIndex(a, i);
    if (is_string(e)) out.push_back(ffi::text(e));
  }
  return out;
}

}  // namespace

std::vector<std::string> SystemUiLanguages::preferred() {
  ffi::AutoreleasePool pool;
  id defaults = ffi::send<id>(objc_getClass("NSUserDefaults"), "standardUserDefaults");
  const auto domain_name = ffi::string("NSGlobalDomain");
  id global = ffi::send<id>(defaults, "persistentDomainForName:", ffi::as_id(domain_name.get()));
  if (global && CFGetTypeID(global) == CFDictionaryGetTypeID()) {
    const auto key = ffi::string("AppleLanguages");
    // A missing key gives null, which strings_of turns into an empty list, just like a value of
    // another type.
    auto chosen = strings_of(CFDictionaryGetValue(static_cast<CFDictionaryRef>(static_cast<const void*>(global)),
                                                  key.get()));
    if (!chosen.empty()) return chosen;
  }
  return strings_of(ffi::send<id>(objc_getClass("NSLocale"), "preferredLanguages"));
}

std::optional<host_core::server::HostLanguage> computer_language() {
  SystemUiLanguages languages;
  return host_core::server::ui_language(languages);
}

}  // namespace macos_host::apple::ui_language
