#pragma once
// IOKit power assertions of the stand-in: a registry of live assertions with
// counts (macsim::power_assertions, macsim::power_counts); creation and the
// declaration of user activity fail with the IOReturn a control gives.
// Declared user activity wakes sleeping displays.

#include <cstdint>

#include "macsim/core_foundation.hpp"

extern "C" {

typedef int IOReturn;
typedef std::uint32_t IOPMAssertionID;
typedef std::uint32_t IOPMAssertionLevel;
typedef std::uint32_t IOPMUserActiveType;

enum : IOReturn {
  kIOReturnSuccess = 0,
  kIOReturnBadArgument = static_cast<IOReturn>(0xE00002C2),
  kIOReturnNotFound = static_cast<IOReturn>(0xE00002F0),
};
enum : IOPMAssertionLevel { kIOPMAssertionLevelOn = 255 };
enum : IOPMUserActiveType { kIOPMUserActiveLocal = 0, kIOPMUserActiveRemote = 1 };
enum : IOPMAssertionID { kIOPMNullAssertionID = 0 };

#define kIOPMAssertionTypePreventUserIdleDisplaySleep CFSTR("PreventUserIdleDisplaySleep")

IOReturn IOPMAssertionCreateWithName(CFStringRef type, IOPMAssertionLevel level, CFStringRef name,
                                     IOPMAssertionID* assertion);
IOReturn IOPMAssertionRelease(IOPMAssertionID assertion);
IOReturn IOPMAssertionDeclareUserActivity(CFStringRef name, IOPMUserActiveType type, IOPMAssertionID* assertion);

}  // extern "C"
