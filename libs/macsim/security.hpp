#pragma once
// Security of the stand-in: generic-password keychain items, kept in a real
// store on disk so they survive restarts, one file per (service, account)
// in the keychain folder (the control's `keychain.folder`, from
// SIDEWELL_SIM_KEYCHAIN_DIR, else $HOME/.local/share/sidewell-sim/keychain).
//
// A file is named by the hex of the service and of the account, so no
// account text can name a path outside the folder. Files are 0600 in a 0700
// folder owned by this user, each written to a temporary file, synced and
// renamed into place; a folder or item that others may read, or that is not
// this user's, is refused (errSecIO), never used. Items are not encrypted at
// rest: this is a stand-in, not a keychain.
//
// Only what the host's key store asks is answered: queries and attributes of
// class kSecClassGenericPassword with kSecAttrService and kSecAttrAccount
// (strings), data in kSecValueData, kSecReturnData to ask for it. Anything
// else is errSecParam. The controls make reads or writes fail with a given
// status. Calls are traced with service and account only, never the data.

#include <cstdint>

#include "macsim/core_foundation.hpp"

extern "C" {

typedef std::int32_t OSStatus;

enum : OSStatus {
  errSecSuccess = 0,
  errSecIO = -36,
  errSecParam = -50,
  errSecNotAvailable = -25291,
  errSecDuplicateItem = -25299,
  errSecItemNotFound = -25300,
  errSecInteractionNotAllowed = -25308,
};

extern const CFStringRef kSecClass;
extern const CFStringRef kSecClassGenericPassword;
extern const CFStringRef kSecAttrService;
extern const CFStringRef kSecAttrAccount;
extern const CFStringRef kSecValueData;
extern const CFStringRef kSecReturnData;
extern const CFStringRef kSecMatchLimit;
extern const CFStringRef kSecMatchLimitOne;

// The one matching item; with kSecReturnData true, *result is its data (a
// CFData the caller releases).
OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result);
// A new item; errSecDuplicateItem when one with that service and account
// exists. `result` must be NULL.
OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef* result);
// Replaces the matching item's data (the only attribute it changes).
OSStatus SecItemUpdate(CFDictionaryRef query, CFDictionaryRef attributes_to_update);
// The stand-in's own message for a few statuses (a string the caller
// releases), NULL for the rest.
CFStringRef SecCopyErrorMessageString(OSStatus status, void* reserved);

}  // extern "C"
