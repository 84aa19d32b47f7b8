#include "host_core/test_pattern.hpp"

#include <algorithm>
#include <cstring>

#include "host_core/test_pointer.hpp"

namespace host_core::test_pattern {
namespace {

// 5 x 7 digits, one byte a row, bit 4 the leftmost column.
constexpr std::uint8_t kFont[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

std::uint32_t at_least_one(std::uint32_t v) { return v == 0 ? 1 : v; }

}  // namespace

std::pair<std::uint32_t, std::uint32_t> pattern_size(std::uint16_t w16, std::uint16_t h16) {
  std::uint64_t w = at_least_one(w16), h = at_least_one(h16);
  const bool landscape = w >= h;
  const std::uint64_t bw = landscape ? 1920 : 1080, bh = landscape ? 1080 : 1920;
  if (w > bw || h > bh) {
    if (w * bh < h * bw) {
      w = w * bh / h;
      h = bh;
    } else {
      h = h * bw / w;
      w = bw;
    }
  }
  const auto even = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::max<std::uint64_t>(v & ~1ULL, 2)); };
  return {even(w), even(h)};
}

TestPattern::TestPattern(std::uint32_t width, std::uint32_t height)
    : width_(at_least_one(width)), height_(at_least_one(height)) {
  const std::uint32_t w = width_, h = height_;
  bar_height_ = std::max<std::uint32_t>(h / 8, 1);
  vbar_width_ = std::min(std::max<std::uint32_t>(w / 40, 2), w);
  vbar_step_ = std::max<std::uint32_t>(w / 120, 2);
  hbar_height_ = std::min(std::max<std::uint32_t>(h / 40, 2), h);
  hbar_step_ = std::max<std::uint32_t>(h / 120, 2);
  scale_ = std::max<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{w} * 3 / 188, h / 28), 1);
  text_x_ = 47ULL * scale_ > w ? 0 : (w - 47 * scale_) / 2;
  text_y_ = 7ULL * scale_ > h ? 0 : (h - 7 * scale_) / 2;
  pixels_.resize(std::size_t{w} * h * 4);
  render(0);
}

// Fills the rectangle [x0, x1) x [y0, y1), clipped: one row is written pixel
// by pixel, the others are copies of it.
void TestPattern::fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, Colour c) {
  x1 = std::min(x1, width_);
  y1 = std::min(y1, height_);
  if (x0 >= x1 || y0 >= y1) return;
  const std::size_t stride = std::size_t{width_} * 4;
  std::uint8_t* first = pixels_.data() + y0 * stride + std::size_t{x0} * 4;
  for (std::uint32_t x = x0; x < x1; ++x) {
    std::uint8_t* p = first + std::size_t{x - x0} * 4;
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    p[3] = 255;
  }
  const std::size_t bytes = std::size_t{x1 - x0} * 4;
  for (std::uint32_t y = y0 + 1; y < y1; ++y) std::memcpy(first + (y - y0) * stride, first, bytes);
}

void TestPattern::render(std::uint64_t n) {
  constexpr Colour kGrey{32, 32, 32}, kWhite{255, 255, 255}, kOrange{255, 140, 0}, kBlack{0, 0, 0},
      kGreen{0, 255, 0};
  constexpr Colour kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                               {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  const std::uint32_t w = width_, h = height_;
  frame_ = n;
  fill(0, 0, w, h, kGrey);

  const std::uint32_t bars_end = std::min(bar_height_, h);
  for (std::uint32_t k = 0; k < 8; ++k)
    fill(static_cast<std::uint32_t>(std::uint64_t{k} * w / 8), 0,
         static_cast<std::uint32_t>(std::uint64_t{k + 1} * w / 8), bars_end, kBars[k]);

  if (bar_height_ < h) {
    const std::uint32_t room = w > vbar_width_ ? w - vbar_width_ : 0;
    const std::uint32_t x = static_cast<std::uint32_t>(vbar_step_ * (n % (room / vbar_step_ + 1)));
    fill(x, bar_height_, std::min(x + vbar_width_, w), h, kWhite);
  }

  const std::uint64_t used = std::uint64_t{bar_height_} + hbar_height_;
  const std::uint32_t room = h > used ? static_cast<std::uint32_t>(h - used) : 0;
  const std::uint32_t offset = static_cast<std::uint32_t>(hbar_step_ * (n % (room / hbar_step_ + 1)));
  fill(0, bar_height_ + offset, w, std::min(bar_height_ + hbar_height_ + offset, h), kOrange);

  const std::uint32_t s = scale_;
  fill(text_x_ > s ? text_x_ - s : 0, text_y_ > s ? text_y_ - s : 0, std::min(text_x_ + 48 * s, w),
       std::min(text_y_ + 8 * s, h), kBlack);

  std::uint64_t number = n % 100000000;
  for (int i = 7; i >= 0; --i, number /= 10) {
    const std::uint8_t* glyph = kFont[number % 10];
    for (std::uint32_t r = 0; r < 7; ++r)
      for (std::uint32_t c = 0; c < 5; ++c)
        if (glyph[r] & (0x10 >> c)) {
          const std::uint32_t px = text_x_ + (6 * static_cast<std::uint32_t>(i) + c) * s;
          const std::uint32_t py = text_y_ + r * s;
          fill(px, py, px + s, py + s, kGreen);
        }
  }
}

std::span<const std::uint8_t> TestPattern::advance() {
  render(frame_ + 1);
  return pixels_;
}

void TestPattern::draw_pointer(const pointer::PointerImage& image, std::int32_t x, std::int32_t y) {
  test_pointer::blend(pixels_, width_, height_, image, x, y);
}

}  // namespace host_core::test_pattern
