#include "macos_host/apple/cursor.hpp"

#include <dlfcn.h>

#include <cmath>
#include <limits>
#include <thread>

#include "macos_host/apple/ffi.hpp"
#include "macsim/app_kit.hpp"
#include "macsim/core_graphics_events.hpp"
#include "macsim/core_graphics_images.hpp"

namespace macos_host::apple::cursor {
namespace {

using host_core::pointer::PointerImage;
using host_core::pointer::SharedImage;

using ffi::AutoreleasePool;

std::uint32_t pixel_side(double v) {
  if (!(v > 1)) return 1;
  if (v >= kMaxShapeSide) return kMaxShapeSide;
  return static_cast<std::uint32_t>(std::ceil(v));
}

std::uint32_t hot_spot(double v) {
  if (!(v > 0)) return 0;
  if (v >= kMaxShapeSide) return kMaxShapeSide;
  return static_cast<std::uint32_t>(std::floor(v));
}

// Rounded down and held to the signed 32-bit range; not a number is 0.
std::int32_t position(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  if (f <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (f >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(f);
}

// round(size x scale), at least 1 and at most the 32-bit range.
std::uint32_t desktop_side(double v) {
  const double r = std::round(v);
  if (!(r > 1)) return 1;
  if (r >= std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

void unpremultiply(base::Bytes& rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const std::uint32_t a = rgba[i + 3];
    if (a == 0 || a == 255) continue;
    for (std::size_t k = 0; k < 3; ++k)
      rgba[i + k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (rgba[i + k] * 255u + a / 2) / a));
  }
}

}  // namespace

Placement placement(std::uint32_t display_id) {
  const CGRect bounds = CGDisplayBounds(display_id);
  Placement p{bounds.origin, bounds.size, 1};
  if (CGDisplayModeRef mode = CGDisplayCopyDisplayMode(display_id)) {
    const double pixel_width = static_cast<double>(CGDisplayModeGetPixelWidth(mode));
    CGDisplayModeRelease(mode);
    if (bounds.size.width > 0 && pixel_width != 0 && pixel_width / bounds.size.width > 1)
      p.scale = pixel_width / bounds.size.width;
  }
  return p;
}

SharedImage read_shape(double scale, const SharedImage& kept) {
  AutoreleasePool pool;
  const Class ns_cursor = objc_getClass("NSCursor");
  id cursor = ffi::send<id>(ns_cursor, "currentSystemCursor");
  if (!cursor) cursor = ffi::send<id>(ns_cursor, "arrowCursor");
  const id image = ffi::send<id>(cursor, "image");
  if (!image) return kept;
  const NSSize size = ffi::send<NSSize>(image, "size");
  const NSPoint hot = ffi::send<NSPoint>(cursor, "hotSpot");
  NSRect proposed{{0, 0}, size};
  const CGImageRef picture =
      ffi::send<CGImageRef>(image, "CGImageForProposedRect:context:hints:", &proposed, static_cast<id>(nil), static_cast<id>(nil));
  if (!picture) return kept;

  const std::uint32_t width = pixel_side(size.width * scale);
  const std::uint32_t height = pixel_side(size.height * scale);
  base::Bytes rgba(std::size_t{width} * height * 4, 0);
  {
    const auto space = ffi::Owned<CGColorSpaceRef>::adopt(CGColorSpaceCreateWithName(kCGColorSpaceSRGB));
    if (!space) return kept;
    const auto context = ffi::Owned<CGContextRef>::adopt(
        CGBitmapContextCreate(rgba.data(), width, height, 8, std::size_t{width} * 4, space.get(),
                              kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder32Big));
    if (!context) return kept;
    CGContextDrawImage(context.get(), CGRect{{0, 0}, {static_cast<double>(width), static_cast<double>(height)}}, picture);
  }
  unpremultiply(rgba);
  auto made = PointerImage::from_rgba(width, height, hot_spot(hot.x * scale), hot_spot(hot.y * scale), std::move(rgba));
  if (!made) return kept;
  if (kept && kept->same_pixels(**made)) return kept;
  return *std::move(made);
}

CursorSource::CursorSource(std::uint32_t display_id, transport::clock::MonotonicClock epoch, Sleep sleep)
    : display_id_(display_id),
      epoch_(std::move(epoch)),
      sleep_(std::move(sleep)),
      placement_(placement(display_id)),
      next_placement_us_(epoch_.now_us() + kPlacementEveryUs),
      is_visible_(reinterpret_cast<VisibleFn>(dlsym(RTLD_DEFAULT, "CGCursorIsVisible"))) {
  if (!sleep_) sleep_ = [](std::uint64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); };
  desktop_pixels_ = {desktop_side(placement_.size.width * placement_.scale),
                     desktop_side(placement_.size.height * placement_.scale)};
}

std::optional<host_core::pointer::PointerSample> CursorSource::poll(std::chrono::microseconds timeout) {
  const auto timeout_us = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
  if (!cadence_.wait(epoch_, sleep_, timeout_us)) return std::nullopt;
  const std::uint64_t now = epoch_.now_us();

  if (now >= next_placement_us_) {
    next_placement_us_ = now + kPlacementEveryUs;
    const Placement p = placement(display_id_);
    // The scale follows the display's point size so that positions stay in
    // the pixels announced at the start.
    if (p.size.width > 0 && p.size.height > 0 && desktop_pixels_.first != 0) {
      placement_.origin = p.origin;
      placement_.size = p.size;
      placement_.scale = desktop_pixels_.first / p.size.width;
    }
  }
  if (!next_shape_us_ || now >= *next_shape_us_) {
    next_shape_us_ = now + kShapeEveryUs;
    shape_ = read_shape(placement_.scale, shape_);
  }

  // Where an empty event would be: the cursor's place in global points (the
  // last one known when no event can be made).
  if (const auto event = ffi::Owned<CGEventRef>::adopt(CGEventCreate(nullptr))) location_ = CGEventGetLocation(event.get());
  const CGPoint at = location_.value_or(placement_.origin);
  host_core::pointer::PointerSample sample;
  sample.x = position((at.x - placement_.origin.x) * placement_.scale);
  sample.y = position((at.y - placement_.origin.y) * placement_.scale);
  sample.visible = is_visible_ ? is_visible_() != 0 : true;
  sample.time_us = epoch_.now_us();
  sample.image = shape_;
  return sample;
}

}  // namespace macos_host::apple::cursor
