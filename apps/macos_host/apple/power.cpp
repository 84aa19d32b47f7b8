/*
 * Wraps two IOKit assertion calls and turns a failing code into text that names the call. A flag
 * pairs each successful acquire of the sleep assertion with one release, while wake_displays keeps
 * no state.
 */
#include "macos_host/apple/power.hpp"

#include <fmt/format.h>

#include "macos_host/apple/ffi.hpp"

namespace macos_host::apple::power {

// The cast drops the sign: -1 shows as 0xffffffff, not as -0x1.
std::string ioreturn_text(IOReturn code) { return fmt::format("{:#x}", static_cast<std::uint32_t>(code)); }

base::Result<void, std::string> DisplaySleepAssertion::acquire() {
  if (held_) return base::ok;
  const auto name = ffi::string("KIVORA is streaming this screen to another device");
  IOPMAssertionID id = kIOPMNullAssertionID;
  const IOReturn r = IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleDisplaySleep,
                                                 kIOPMAssertionLevelOn, name.get(), &id);
  if (r != kIOReturnSuccess)
    return base::Err{"IOPMAssertionCreateWithName failed with IOReturn " + ioreturn_text(r)};
  // Set only after success, so a failed acquire leaves nothing to release and can be tried again.
  held_ = true;
  id_ = id;
  return base::ok;
}

void DisplaySleepAssertion::release() {
  if (!held_) return;
  held_ = false;
  IOPMAssertionRelease(id_);
}

base::Result<IOPMAssertionID, std::string> wake_displays(std::string_view reason) {
  const auto name = ffi::string(reason);
  IOPMAssertionID id = kIOPMNullAssertionID;
  const IOReturn r = IOPMAssertionDeclareUserActivity(name.get(), kIOPMUserActiveLocal, &id);
  if (r != kIOReturnSuccess)
    return base::Err{"IOPMAssertionDeclareUserActivity failed with IOReturn " + ioreturn_text(r)};
  return id;
}

}  // namespace macos_host::apple::power
