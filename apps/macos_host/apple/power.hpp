#pragma once
// Display power through IOKit assertions: keeping the displays awake while a
// session streams, and waking sleeping displays so that a new virtual
// display can come online.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "host_core/power.hpp"
#include "macsim/iokit.hpp"

namespace macos_host::apple::power {

// "0xe00002c2": the code's 32-bit pattern in lower-case hexadecimal.
std::string ioreturn_text(IOReturn code);

// A "PreventUserIdleDisplaySleep" assertion, held between acquire and
// release. Used by one session's thread.
class DisplaySleepAssertion final : public host_core::power::PowerAssertion {
 public:
  DisplaySleepAssertion() = default;
  DisplaySleepAssertion(const DisplaySleepAssertion&) = delete;
  DisplaySleepAssertion& operator=(const DisplaySleepAssertion&) = delete;
  ~DisplaySleepAssertion() override { release(); }

  // Takes the assertion; does nothing while it is held.
  base::Result<void, std::string> acquire() override;
  void release() override;
  bool held() const { return held_; }

 private:
  bool held_ = false;
  IOPMAssertionID id_ = kIOPMNullAssertionID;
};

// Declares local user activity, which wakes sleeping displays; gives the
// activity assertion's id, which the caller releases with
// IOPMAssertionRelease. Any thread.
base::Result<IOPMAssertionID, std::string> wake_displays(std::string_view reason);

}  // namespace macos_host::apple::power
