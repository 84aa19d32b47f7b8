#pragma once
// Making and reading pictures in tests and benchmarks: the BT.709 video-range YCbCr a colour should
// become, the samples of a bi-planar pixel buffer at a point, and BGRA pixels.

#include <cstdint>
#include <ostream>

#include "macos_host/apple/ffi.hpp"
#include "macsim/control.hpp"
#include "macsim/core_video.hpp"

namespace macos_host::apple::testing {

struct YCbCr {
  int y = 0, cb = 0, cr = 0;
};
std::ostream& operator<<(std::ostream& out, const YCbCr& s);

// A full-range RGB colour in BT.709 video range.
YCbCr bt709_video(macsim::Colour colour);

// The luma at (x, y) and the chroma pair covering it, of a '420v' buffer.
YCbCr sample_at(CVPixelBufferRef buffer, std::size_t x, std::size_t y);

// The BGRA pixel at (x, y) of a BGRA buffer.
macsim::Colour pixel_at(CVPixelBufferRef buffer, std::size_t x, std::size_t y);

// A new '420v' buffer: a diagonal gradient that moves 4 samples a frame,
// with chroma that changes across it.
ffi::Owned<CVPixelBufferRef> moving_nv12(std::uint32_t width, std::uint32_t height, std::uint64_t frame);
// A new '420v' buffer of uniform random samples, from `seed`.
ffi::Owned<CVPixelBufferRef> noise_nv12(std::uint32_t width, std::uint32_t height, std::uint64_t seed);

// Every sample within `tolerance` of the other's.
bool near(const YCbCr& a, const YCbCr& b, int tolerance);

}  // namespace macos_host::apple::testing
