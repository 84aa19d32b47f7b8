#pragma once
// CoreGraphics of the stand-in: the window server's displays and their
// modes, configuration transactions, and the Screen Recording permission.
// Displays come from the settings (SIDEWELL_SIM_DISPLAYS), placed side by
// side in global points from the main one, and virtual displays join them
// once they are online.

#include <cstddef>
#include <cstdint>

#include "macsim/core_foundation.hpp"

extern "C" {

typedef std::uint32_t CGDirectDisplayID;
typedef std::int32_t CGError;
typedef double CGFloat;
typedef std::uint32_t CGConfigureOption;

struct CGPoint {
  CGFloat x;
  CGFloat y;
};
struct CGSize {
  CGFloat width;
  CGFloat height;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
};

typedef struct macsim_cg_display_mode* CGDisplayModeRef;
typedef struct macsim_cg_display_config* CGDisplayConfigRef;

enum : CGError {
  kCGErrorSuccess = 0,
  kCGErrorIllegalArgument = 1001,
};

enum : CGConfigureOption { kCGConfigureForSession = 1 };

// With kCFBooleanTrue, CGDisplayCopyAllDisplayModes also lists the 1x
// duplicates of HiDPI modes.
extern const CFStringRef kCGDisplayShowDuplicateLowResolutionModes;

CGDirectDisplayID CGMainDisplayID(void);
CGError CGGetOnlineDisplayList(std::uint32_t max_displays, CGDirectDisplayID* displays,
                               std::uint32_t* display_count);
CGRect CGDisplayBounds(CGDirectDisplayID display);
std::size_t CGDisplayPixelsWide(CGDirectDisplayID display);
std::size_t CGDisplayPixelsHigh(CGDirectDisplayID display);
std::uint32_t CGDisplayVendorNumber(CGDirectDisplayID display);
std::uint32_t CGDisplayModelNumber(CGDirectDisplayID display);
std::uint32_t CGDisplaySerialNumber(CGDirectDisplayID display);

CFTypeID CGDisplayModeGetTypeID(void);
CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display);
CFArrayRef CGDisplayCopyAllDisplayModes(CGDirectDisplayID display, CFDictionaryRef options);
std::size_t CGDisplayModeGetWidth(CGDisplayModeRef mode);
std::size_t CGDisplayModeGetHeight(CGDisplayModeRef mode);
std::size_t CGDisplayModeGetPixelWidth(CGDisplayModeRef mode);
std::size_t CGDisplayModeGetPixelHeight(CGDisplayModeRef mode);
double CGDisplayModeGetRefreshRate(CGDisplayModeRef mode);
CGDisplayModeRef CGDisplayModeRetain(CGDisplayModeRef mode);
void CGDisplayModeRelease(CGDisplayModeRef mode);

// A transaction: begun, given changes, then completed or cancelled (either
// ends it and frees the configuration).
CGError CGBeginDisplayConfiguration(CGDisplayConfigRef* config);
CGError CGConfigureDisplayWithDisplayMode(CGDisplayConfigRef config, CGDirectDisplayID display,
                                          CGDisplayModeRef mode, CFDictionaryRef options);
CGError CGCancelDisplayConfiguration(CGDisplayConfigRef config);
CGError CGCompleteDisplayConfiguration(CGDisplayConfigRef config, CGConfigureOption option);

bool CGPreflightScreenCaptureAccess(void);
// Lets the system ask the user; counted (macsim::screen_capture_requests).
bool CGRequestScreenCaptureAccess(void);

}  // extern "C"
