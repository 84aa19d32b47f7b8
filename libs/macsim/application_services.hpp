#pragma once
// The Accessibility check of the stand-in (the control's accessibility).

#include "macsim/core_foundation.hpp"

extern "C" {

Boolean AXIsProcessTrusted(void);

}  // extern "C"
