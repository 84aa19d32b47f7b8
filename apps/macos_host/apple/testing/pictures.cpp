#include "macos_host/apple/testing/pictures.hpp"

#include <cmath>
#include <cstdlib>

namespace macos_host::apple::testing {

std::ostream& operator<<(std::ostream& out, const YCbCr& s) {
  return out << "Y " << s.y << " Cb " << s.cb << " Cr " << s.cr;
}

YCbCr bt709_video(macsim::Colour c) {
  const double r = c.red / 255.0, g = c.green / 255.0, b = c.blue / 255.0;
  const double ey = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return YCbCr{static_cast<int>(std::lround(16 + 219 * ey)), static_cast<int>(std::lround(128 + 112 * (b - ey) / 0.9278)),
               static_cast<int>(std::lround(128 + 112 * (r - ey) / 0.7874))};
}

YCbCr sample_at(CVPixelBufferRef buffer, std::size_t x, std::size_t y) {
  CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  const auto* luma = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
  const auto* chroma = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
  YCbCr out;
  if (luma && chroma) {
    const std::uint8_t* pair = chroma + (y / 2) * CVPixelBufferGetBytesPerRowOfPlane(buffer, 1) + (x / 2) * 2;
    out = YCbCr{luma[y * CVPixelBufferGetBytesPerRowOfPlane(buffer, 0) + x], pair[0], pair[1]};
  }
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  return out;
}

macsim::Colour pixel_at(CVPixelBufferRef buffer, std::size_t x, std::size_t y) {
  CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  macsim::Colour out{0, 0, 0};
  if (base) {
    const std::uint8_t* p = base + y * CVPixelBufferGetBytesPerRow(buffer) + x * 4;
    out = macsim::Colour{p[0], p[1], p[2]};
  }
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  return out;
}

bool near(const YCbCr& a, const YCbCr& b, int tolerance) {
  return std::abs(a.y - b.y) <= tolerance && std::abs(a.cb - b.cb) <= tolerance && std::abs(a.cr - b.cr) <= tolerance;
}

}  // namespace macos_host::apple::testing
