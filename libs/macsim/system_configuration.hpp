#pragma once
// SystemConfiguration of the stand-in: the computer's names from the dynamic
// store. Without a control they are this machine's: the computer name is the
// pretty host name of /etc/machine-info (none when it is not set), the local
// host name the static host name of /etc/hostname. A control
// (macsim::SystemConfigurationControl) gives other names, none, or other
// files to read them from. Each answer is a new string the caller releases,
// or NULL.

#include "macsim/core_foundation.hpp"

extern "C" {

typedef const struct macsim_sc_dynamic_store* SCDynamicStoreRef;

// The user-visible computer name; `name_encoding`, when given, receives the
// encoding it is kept in (UTF-8 here).
CFStringRef SCDynamicStoreCopyComputerName(SCDynamicStoreRef store, CFStringEncoding* name_encoding);
// The name the computer announces on the local network, without ".local".
CFStringRef SCDynamicStoreCopyLocalHostName(SCDynamicStoreRef store);

}  // extern "C"
