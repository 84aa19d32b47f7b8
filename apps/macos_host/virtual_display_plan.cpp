/*
 * Turns a panel's pixel size and refresh rate into a plan in one pass: refuse what is out of
 * range, choose the scale, list the modes in points, then take the largest framebuffer over that
 * list. The panel is made even before the scale is chosen, and the later steps build on the even
 * sides. Mode sizes are held to the side limit in framebuffer pixels, that is points times scale,
 * so the last step can multiply without overflow.
 */
#include "macos_host/virtual_display_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace macos_host::virtual_display_plan {

namespace {

// Offered around the native size: smaller text first, then more room.
constexpr std::array<double, 4> kScaleFactors = {0.8, 0.9, 1.15, 1.3};
// The longer and shorter sides from which a panel is treated as HiDPI.
constexpr std::uint32_t kHidpiLongSide = 2047;
constexpr std::uint32_t kHidpiShortSide = 1199;

constexpr std::uint32_t even(std::uint32_t v) { return v & ~std::uint32_t{1}; }

// Half away from zero, clamped into 32 bits.
std::uint32_t scaled(std::uint32_t side, double factor) {
  const double v = std::round(static_cast<double>(side) * factor);
  // Written as a negated test so that NaN also ends here as 0.
  if (!(v > 0.0)) return 0;
  // Converting a double beyond the 32-bit range is undefined, so it is clamped first.
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

bool fits(std::uint32_t side, std::uint32_t scale) {
  // The product is taken in 64 bits, since 2147483648 x 2 would wrap to 0 in 32 bits and pass.
  return static_cast<std::uint64_t>(side) * scale <= kMaxSide;
}

}  // namespace

std::string VirtualDisplayError::text() const {
  switch (kind_) {
    case Kind::Unsupported:
      return fmt::format("virtual displays are not supported: {}", message_);
    case Kind::Failed:
      return fmt::format("cannot create the virtual display: {}", message_);
    case Kind::CaptureNotAllowed:
      return fmt::format("the virtual display cannot be captured: {}", message_);
  }
  return message_;
}

std::ostream& operator<<(std::ostream& out, const VirtualDisplayError& e) { return out << e.text(); }

base::Result<DisplayPlan, VirtualDisplayError> plan(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t refresh_mhz) {
  const ModeSize panel{even(width), even(height)};
  // The upper limit is held against the even sides and the lower against the raw ones: 8193 passes
  // as 8192, while 1 is refused.
  if (panel.width > kMaxSide || panel.height > kMaxSide || width < kMinSide || height < kMinSide) {
    return base::Err{VirtualDisplayError::unsupported(
        fmt::format("a {} x {} panel is outside {} to {} pixels", width, height, kMinSide, kMaxSide))};
  }
  if (refresh_mhz < kMinRefreshMhz || refresh_mhz > kMaxRefreshMhz) {
    return base::Err{VirtualDisplayError::unsupported(
        fmt::format("a refresh rate of {} mHz is outside the protocol's range", refresh_mhz))};
  }

  DisplayPlan p;
  p.panel = panel;
  p.refresh_hz = static_cast<double>(refresh_mhz) / 1000.0;
  const std::uint32_t longer = std::max(panel.width, panel.height);
  const std::uint32_t shorter = std::min(panel.width, panel.height);
  // The sides are even here, so 2048 x 1200 is the smallest that qualifies; a raw 2047 has become
  // 2046 and does not.
  p.hidpi = longer >= kHidpiLongSide && shorter >= kHidpiShortSide;
  p.scale = p.hidpi ? 2 : 1;

  const ModeSize logical{panel.width / p.scale, panel.height / p.scale};
  p.modes.push_back(logical);
  // Halving can leave an odd side: 2266 / 2 = 1133, so 1132 is offered as well, after the exact
  // size, which stays the default.
  if ((logical.width % 2 != 0 || logical.height % 2 != 0) && logical.width >= 2 && logical.height >= 2) {
    const ModeSize even_logical{even(logical.width), even(logical.height)};
    if (fits(even_logical.width, p.scale) && fits(even_logical.height, p.scale)) p.modes.push_back(even_logical);
  }
  for (const double factor : kScaleFactors) {
    const std::uint32_t h = scaled(logical.height, factor);
    const std::uint32_t candidate_height = even(h);
    if (!fits(candidate_height, p.scale)) continue;
    const std::uint32_t w = scaled(logical.width, factor);
    // Judged on the rounded sides, before they are made even.
    if (w < 2 || h < 2) continue;
    const ModeSize candidate{even(w), candidate_height};
    if (!fits(candidate.width, p.scale)) continue;
    // Small sizes collapse: 2 x 2 gives 2 x 2 for all four factors, even for 1.3 (2.6, rounded to
    // 3, made even).
    if (std::find(p.modes.begin(), p.modes.end(), candidate) != p.modes.end()) continue;
    p.modes.push_back(candidate);
  }

  p.max_pixels = panel;
  for (const ModeSize& m : p.modes) {
    p.max_pixels.width = std::max(p.max_pixels.width, m.width * p.scale);
    p.max_pixels.height = std::max(p.max_pixels.height, m.height * p.scale);
  }
  p.size_mm = {panel.width / kPixelsPerInch * 25.4, panel.height / kPixelsPerInch * 25.4};
  return p;
}

}  // namespace macos_host::virtual_display_plan
