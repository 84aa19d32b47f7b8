#pragma once
// A moving test picture for trying the streaming path without a display:
// colour bars, a sweeping white bar, a sweeping orange bar and the frame
// number in large digits, as BGRA pixels (rows top to bottom, no padding).

#include <cstdint>
#include <span>
#include <utility>

#include "base/bytes.hpp"
#include "host_core/pointer.hpp"

namespace host_core::test_pattern {

// The test picture's size for a panel: within 1920 x 1080 (landscape) or
// 1080 x 1920 (portrait), aspect kept, sides even and at least 2.
std::pair<std::uint32_t, std::uint32_t> pattern_size(std::uint16_t width, std::uint16_t height);

class TestPattern {
 public:
  // A side of 0 counts as 1. Draws frame 0.
  TestPattern(std::uint32_t width, std::uint32_t height);

  void render(std::uint64_t frame);
  // Draws the next frame and gives its pixels.
  std::span<const std::uint8_t> advance();
  // Blends a pointer image into the current frame with its hot spot at (x, y).
  void draw_pointer(const pointer::PointerImage& image, std::int32_t x, std::int32_t y);

  std::span<const std::uint8_t> pixels() const { return pixels_; }
  std::uint64_t frame() const { return frame_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Layout, fixed at creation.
  std::uint32_t bar_height() const { return bar_height_; }
  std::uint32_t vbar_width() const { return vbar_width_; }
  std::uint32_t vbar_step() const { return vbar_step_; }
  std::uint32_t hbar_height() const { return hbar_height_; }
  std::uint32_t hbar_step() const { return hbar_step_; }
  std::uint32_t scale() const { return scale_; }
  std::uint32_t text_x() const { return text_x_; }
  std::uint32_t text_y() const { return text_y_; }

 private:
  struct Colour {
    std::uint8_t r, g, b;
  };
  // Fills columns [x0, x1) of the row being composed.
  void fill(std::uint32_t x0, std::uint32_t x1, Colour c);

  base::Bytes pixels_;
  base::Bytes row_;  // the row being composed
  std::uint32_t bar_height_;
  std::uint32_t vbar_width_;
  std::uint32_t vbar_step_;
  std::uint32_t hbar_height_;
  std::uint32_t hbar_step_;
  std::uint32_t scale_;
  std::uint32_t text_x_;
  std::uint32_t text_y_;
  std::uint64_t frame_ = 0;
  std::uint32_t width_;
  std::uint32_t height_;
};

}  // namespace host_core::test_pattern
