/*
 * Builds a black and white arrow, blends it into frames and produces timed samples of it moving.
 * The image is made once and shared by the samples, so only time and position change between them.
 * A poll waits on the cadence, reads the clock and computes the position from that time alone, so
 * a late poll does not slow the pointer down.
 */
#include "host_core/test_pointer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

namespace host_core::test_pointer {
namespace {

constexpr int kArrowWidth = 12;
constexpr int kArrowHeight = 19;
// B is black, W white and a dot transparent. Each string must hold kArrowWidth characters, as
// make_arrow indexes that many.
constexpr const char* kArrow[kArrowHeight] = {
    "B...........", "BB..........", "BWB.........", "BWWB........", "BWWWB.......",
    "BWWWWB......", "BWWWWWB.....", "BWWWWWWB....", "BWWWWWWWB...", "BWWWWWWWWB..",
    "BWWWWWWWWWB.", "BWWWWWWBBBBB", "BWWWBWWB....", "BWWBBWWB....", "BWB..BWWB...",
    "BB...BWWB...", "B.....BWWB..", "......BWWB..", ".......BB...",
};

pointer::SharedImage make_arrow(std::uint32_t factor) {
  auto image = std::make_shared<pointer::PointerImage>();
  image->width = kArrowWidth * factor;
  image->height = kArrowHeight * factor;
  image->rgba.assign(std::size_t{image->width} * image->height * 4, 0);
  for (std::uint32_t y = 0; y < image->height; ++y)
    for (std::uint32_t x = 0; x < image->width; ++x) {
      // Enlarges by whole steps: at factor 2, the four pixels with x and y of 0 or 1 read the same
      // character, so edges stay sharp.
      const char p = kArrow[y / factor][x / factor];
      if (p == '.') continue;
      std::uint8_t* q = &image->rgba[(std::size_t{y} * image->width + x) * 4];
      const std::uint8_t v = p == 'W' ? 255 : 0;
      q[0] = q[1] = q[2] = v;
      q[3] = 255;
    }
  return image;
}

}  // namespace

TestPointer::TestPointer(std::uint32_t desktop_width, std::uint32_t desktop_height)
    : image_(make_arrow(std::max<std::uint32_t>(desktop_height / 540, 1))),
      desktop_width_(desktop_width),
      desktop_height_(desktop_height) {}

void blend(std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
           const pointer::PointerImage& image, std::int32_t x, std::int32_t y) {
  if (image.rgba.empty()) return;
  // Signed 64-bit, so a position left of or above the frame stays negative and is skipped below
  // instead of wrapping to a large index.
  const std::int64_t left = std::int64_t{x} - image.hot_x;
  const std::int64_t top = std::int64_t{y} - image.hot_y;
  for (std::uint32_t i = 0; i < image.height; ++i) {
    const std::int64_t fy = top + i;
    if (fy < 0 || fy >= height) continue;
    for (std::uint32_t j = 0; j < image.width; ++j) {
      const std::int64_t fx = left + j;
      if (fx < 0 || fx >= width) continue;
      const std::uint8_t* src = &image.rgba[(std::size_t{i} * image.width + j) * 4];
      const std::uint32_t a = src[3];
      if (a == 0) continue;
      std::uint8_t* dst = &frame[(static_cast<std::size_t>(fy) * width + static_cast<std::size_t>(fx)) * 4];
      // The image's colours must not be multiplied by alpha beforehand, as this does it. White at
      // alpha 128 over grey 32 gives (255 * 128 + 32 * 127) / 255 = 143, rounded down.
      const auto mix = [a](std::uint32_t over, std::uint32_t under) {
        return static_cast<std::uint8_t>((over * a + under * (255 - a)) / 255);
      };
      dst[0] = mix(src[2], dst[0]);  // frame is BGRA, image RGBA
      dst[1] = mix(src[1], dst[1]);
      dst[2] = mix(src[0], dst[2]);
      dst[3] = mix(255, dst[3]);
    }
  }
}

std::pair<std::int32_t, std::int32_t> circle_position(std::uint64_t t_us, std::uint32_t width,
                                                      std::uint32_t height) {
  const std::uint64_t phase = t_us % 4'000'000;
  if (phase >= 3'600'000)
    return {static_cast<std::int32_t>(std::int64_t{width} + 16), static_cast<std::int32_t>(height / 2)};
  // The remainder restarts the angle every 1.8 s. As y grows downwards, the pointer runs
  // clockwise: at 1920 x 1080, time 0 gives (1284, 540) and 450 ms gives (960, 864).
  const double angle = 2 * std::numbers::pi * static_cast<double>(phase % 1'800'000) / 1'800'000.0;
  // Taking the shorter side keeps the circle inside the desktop in portrait as well as landscape.
  const std::int64_t radius = std::int64_t{std::min(width, height)} * 3 / 10;
  // std::lround rounds half away from zero.
  const std::int64_t px = std::int64_t{width / 2} + std::lround(std::cos(angle) * static_cast<double>(radius));
  const std::int64_t py = std::int64_t{height / 2} + std::lround(std::sin(angle) * static_cast<double>(radius));
  return {static_cast<std::int32_t>(px), static_cast<std::int32_t>(py)};
}

TestPointerSource::TestPointerSource(std::uint32_t desktop_width, std::uint32_t desktop_height,
                                     transport::clock::MonotonicClock clock, Sleep sleep)
    : pointer_(desktop_width, desktop_height), clock_(std::move(clock)), sleep_(std::move(sleep)) {
  // Tests the member because the parameter has been moved from; calling an empty function would
  // throw.
  if (!sleep_) sleep_ = [](std::uint64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); };
}

std::pair<std::uint32_t, std::uint32_t> TestPointerSource::desktop_size() const {
  return {pointer_.desktop_width(), pointer_.desktop_height()};
}

std::optional<pointer::PointerSample> TestPointerSource::poll(std::chrono::microseconds timeout) {
  // A negative timeout counts as 0; cast straight to unsigned, it would become a huge wait.
  const std::uint64_t timeout_us = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
  if (!cadence_.wait(clock_, sleep_, timeout_us)) return std::nullopt;
  // Read once, after the wait, so that the sample's time and position belong to the same instant.
  const std::uint64_t t = clock_.now_us();
  const auto [x, y] = circle_position(t, pointer_.desktop_width(), pointer_.desktop_height());
  pointer::PointerSample sample;
  sample.time_us = t;
  sample.x = x;
  sample.y = y;
  sample.image = pointer_.image();
  // Stays true in the rest phase too, when the position lies outside the desktop.
  sample.visible = true;
  return sample;
}

}  // namespace host_core::test_pointer
