#pragma once
// What a virtual display needs, worked out from a device's panel before the
// display is made: whether it is HiDPI, the resolutions it offers, its largest
// framebuffer and its physical size. A pure function, so it runs and is
// checked anywhere; the display glue only carries the plan out.
//
// Also the error of making a virtual display, which the session host reports
// with a wording of its own per kind.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace macos_host::virtual_display_plan {

// Sides outside 2..8192 pixels (after rounding down to even) are refused.
inline constexpr std::uint32_t kMinSide = 2;
inline constexpr std::uint32_t kMaxSide = 8192;
// The protocol's refresh range, both ends included.
inline constexpr std::uint32_t kMinRefreshMhz = 1'000;
inline constexpr std::uint32_t kMaxRefreshMhz = 480'000;
// A nominal density for the physical size.
inline constexpr double kPixelsPerInch = 230.0;

struct ModeSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ModeSize&) const = default;
};

struct PhysicalSize {
  double width_mm = 0.0;
  double height_mm = 0.0;
  bool operator==(const PhysicalSize&) const = default;
};

struct DisplayPlan {
  // The resolutions offered, in points of the desktop, 1 to 6 of them, in the
  // order found; the first is the default.
  std::vector<ModeSize> modes;
  // The panel in pixels, each side rounded down to even.
  ModeSize panel;
  double refresh_hz = 0.0;
  // Per side the largest of the panel and of every mode times `scale`.
  ModeSize max_pixels;
  PhysicalSize size_mm;
  std::uint32_t scale = 1;  // 2 when HiDPI
  bool hidpi = false;

  bool operator==(const DisplayPlan&) const = default;
};

class VirtualDisplayError {
 public:
  enum class Kind : std::uint8_t {
    Unsupported,        // "virtual displays are not supported: {}"
    Failed,             // "cannot create the virtual display: {}"
    CaptureNotAllowed,  // "the virtual display cannot be captured: {}"
  };

  // The panel or refresh rate is out of range, or this macOS lacks the
  // private display classes.
  static VirtualDisplayError unsupported(std::string message) { return {Kind::Unsupported, std::move(message)}; }
  // macOS refused or failed to make the display.
  static VirtualDisplayError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  // The Screen Recording permission is missing.
  static VirtualDisplayError capture_not_allowed(std::string message) {
    return {Kind::CaptureNotAllowed, std::move(message)};
  }

  Kind kind() const { return kind_; }
  // The bare one-line message, without the kind's wording.
  const std::string& message() const { return message_; }
  std::string text() const;

  bool operator==(const VirtualDisplayError&) const = default;

 private:
  VirtualDisplayError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

std::ostream& operator<<(std::ostream& out, const VirtualDisplayError& e);

// The plan for a panel of `width` x `height` pixels at `refresh_mhz`; an
// Unsupported error naming the requested values when the panel (checked
// first) or the refresh rate is out of range.
base::Result<DisplayPlan, VirtualDisplayError> plan(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t refresh_mhz);

}  // namespace macos_host::virtual_display_plan
