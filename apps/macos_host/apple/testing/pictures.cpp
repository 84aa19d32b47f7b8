/*
 * Computes expected colours, reads single samples out of pixel buffers, and fills new bi-planar
 * buffers with synthetic pictures. Both picture makers pass a fill function to one shared routine,
 * which handles creation, locking, strides and the halved chroma grid. The readers lock the buffer
 * around each access and do not check coordinates, so the point has to lie inside the picture.
 */
#include "macos_host/apple/testing/pictures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

namespace macos_host::apple::testing {

std::ostream& operator<<(std::ostream& out, const YCbCr& s) {
  return out << "Y " << s.y << " Cb " << s.cb << " Cr " << s.cr;
}

// Luma spans 16 to 235 and chroma 16 to 240 around 128. White gives Y 235, Cb 128, Cr 128; pure
// red gives Y 63, Cb 102, Cr 240.
YCbCr bt709_video(macsim::Colour c) {
  const double r = c.red / 255.0, g = c.green / 255.0, b = c.blue / 255.0;
  const double ey = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  // The divisors are 1 minus the blue and the red luma weight, the largest value each difference
  // can reach, so full blue or full red lands exactly on 240.
  return YCbCr{static_cast<int>(std::lround(16 + 219 * ey)), static_cast<int>(std::lround(128 + 112 * (b - ey) / 0.9278)),
               static_cast<int>(std::lround(128 + 112 * (r - ey) / 0.7874))};
}

YCbCr sample_at(CVPixelBufferRef buffer, std::size_t x, std::size_t y) {
  CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  const auto* luma = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
  const auto* chroma = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
  YCbCr out;
  if (luma && chroma) {
    // One Cb, Cr pair covers a 2x2 block of luma. The point (5, 3) reads chroma row 1 at byte 4,
    // the third pair.
    const std::uint8_t* pair = chroma + (y / 2) * CVPixelBufferGetBytesPerRowOfPlane(buffer, 1) + (x / 2) * 2;
    out = YCbCr{luma[y * CVPixelBufferGetBytesPerRowOfPlane(buffer, 0) + x], pair[0], pair[1]};
  }
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  return out;
}

macsim::Colour pixel_at(CVPixelBufferRef buffer, std::size_t x, std::size_t y) {
  CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  // Stays black when the buffer gives no base address, so a check for black alone does not prove
  // that memory was read.
  macsim::Colour out{0, 0, 0};
  if (base) {
    const std::uint8_t* p = base + y * CVPixelBufferGetBytesPerRow(buffer) + x * 4;
    out = macsim::Colour{p[0], p[1], p[2]};
  }
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  return out;
}

namespace {

// Calls fill(plane, x, y) with plane 0 for luma, 1 for Cb and 2 for Cr; for the last two, x and y
// count chroma pairs, not pixels. The result is empty when creation failed, and unfilled when the
// lock failed.
template <class Fill>
ffi::Owned<CVPixelBufferRef> nv12(std::uint32_t width, std::uint32_t height, Fill fill) {
  CVPixelBufferRef made = nullptr;
  CVPixelBufferCreate(kCFAllocatorDefault, width, height, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr,
                      &made);
  auto buffer = ffi::Owned<CVPixelBufferRef>::adopt(made);
  if (!buffer || CVPixelBufferLockBaseAddress(buffer.get(), 0) != kCVReturnSuccess) return buffer;
  auto* luma = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer.get(), 0));
  auto* chroma = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer.get(), 1));
  const std::size_t luma_stride = CVPixelBufferGetBytesPerRowOfPlane(buffer.get(), 0);
  const std::size_t chroma_stride = CVPixelBufferGetBytesPerRowOfPlane(buffer.get(), 1);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) luma[y * luma_stride + x] = fill(0, x, y);
  // Rounded up so that an odd last row or column has chroma too: 5 pixels need 3 pairs.
  for (std::uint32_t y = 0; y < (height + 1) / 2; ++y)
    for (std::uint32_t x = 0; x < (width + 1) / 2; ++x) {
      chroma[y * chroma_stride + 2 * x] = fill(1, x, y);
      chroma[y * chroma_stride + 2 * x + 1] = fill(2, x, y);
    }
  CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
  return buffer;
}

}  // namespace

ffi::Owned<CVPixelBufferRef> moving_nv12(std::uint32_t width, std::uint32_t height, std::uint64_t frame) {
  return nv12(width, height, [&](int plane, std::uint32_t x, std::uint32_t y) -> std::uint8_t {
    switch (plane) {
      case 0:
        // Luma runs from 16 to 235 and then starts again at 16. A frame later each value appears 4
        // samples further left.
        return static_cast<std::uint8_t>(16 + (x + y + frame * 4) % 220);
      case 1:
        // Cb climbs from 64 across the width; 8 pixels give 64, 96, 128, 160. The lower bound of 1
        // keeps a picture one pixel wide from dividing by zero.
        return static_cast<std::uint8_t>(64 + (x * 128) / std::max<std::uint32_t>(width / 2, 1));
      default:
        return static_cast<std::uint8_t>(64 + (y * 128) / std::max<std::uint32_t>(height / 2, 1));
    }
  });
}

ffi::Owned<CVPixelBufferRef> noise_nv12(std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  return nv12(width, height, [&](int, std::uint32_t, std::uint32_t) {
    // Values lie between 16 and 240. The generator's sequence is fixed by the standard, so the
    // same seed and size give the same picture on each run.
    return static_cast<std::uint8_t>(16 + random() % 225);
  });
}

bool near(const YCbCr& a, const YCbCr& b, int tolerance) {
  return std::abs(a.y - b.y) <= tolerance && std::abs(a.cb - b.cb) <= tolerance && std::abs(a.cr - b.cr) <= tolerance;
}

}  // namespace macos_host::apple::testing
