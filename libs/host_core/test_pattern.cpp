/*
 * Draws a numbered, moving picture into a buffer that the object owns and reuses. The constructor
 * derives the layout from the size once and draws frame 0; after that a render depends on the
 * frame number alone, so frames can be drawn in any order. Each pointer is blended onto the
 * finished frame and is wiped by the next render, so it must be drawn again after it.
 */
#include "host_core/test_pattern.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// A large frame does not fit the caches, so rows are written with streaming
// stores that skip reading the destination first.
void copy_row(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
#if defined(__SSE2__)
  std::size_t i = 0;
  // Streaming stores need a 16-byte aligned destination, which a row start need not be: at width 3
  // a row is 12 bytes. Single bytes lead up to the boundary and memcpy takes the tail.
  while (i < n && (reinterpret_cast<std::uintptr_t>(dst + i) & 15) != 0) {
    dst[i] = src[i];
    ++i;
  }
  for (; i + 16 <= n; i += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
  if (i < n) std::memcpy(dst + i, src + i, n - i);
#else
  std::memcpy(dst, src, n);
#endif
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> pattern_size(std::uint16_t w16, std::uint16_t h16) {
  std::uint64_t w = at_least_one(w16), h = at_least_one(h16);
  const bool landscape = w >= h;
  const std::uint64_t bw = landscape ? 1920 : 1080, bh = landscape ? 1080 : 1920;
  if (w > bw || h > bh) {
    // Compares aspect ratios by cross-multiplying, so no fraction is lost. 2732 x 2048 gives
    // 2950560 < 3932160, narrower than the bound: the height becomes 1080 and the width 2732 *
    // 1080 / 2048 = 1440.
    if (w * bh < h * bw) {
      w = w * bh / h;
      h = bh;
    } else {
      h = h * bw / w;
      w = bw;
    }
  }
  // Clearing the lowest bit rounds down, so the bound still holds; a side of 1 would become 0 and
  // is raised to 2.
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
  // The number is 47 units wide (eight digits of 5 columns with 1 between) and 7 high. The two
  // limits hold it to three quarters of the width and a quarter of the height: min(30, 38) = 30 at
  // 1920 x 1080. Where the floor of 1 makes it too large, it starts at 0 and is cut off.
  scale_ = std::max<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{w} * 3 / 188, h / 28), 1);
  text_x_ = 47ULL * scale_ > w ? 0 : (w - 47 * scale_) / 2;
  text_y_ = 7ULL * scale_ > h ? 0 : (h - 7 * scale_) / 2;
  pixels_.resize(std::size_t{w} * h * 4);
  row_.resize(std::size_t{w} * 4);
  render(0);
}

void TestPattern::fill(std::uint32_t x0, std::uint32_t x1, Colour c) {
  // Clips the right end only; an x0 at or past it draws nothing, which drops digits that run off a
  // small picture.
  x1 = std::min(x1, width_);
  for (std::uint32_t x = x0; x < x1; ++x) {
    std::uint8_t* p = &row_[std::size_t{x} * 4];
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    p[3] = 255;
  }
}

// Rows that the same shapes cross are identical, so each distinct row is
// composed once and copied down: every byte of the frame is written once.
void TestPattern::render(std::uint64_t n) {
  constexpr Colour kGrey{32, 32, 32}, kWhite{255, 255, 255}, kOrange{255, 140, 0}, kBlack{0, 0, 0},
      kGreen{0, 255, 0};
  constexpr Colour kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                               {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  const std::uint32_t w = width_, h = height_, s = scale_;
  frame_ = n;

  const std::uint32_t vroom = w > vbar_width_ ? w - vbar_width_ : 0;
  // The bar steps through the positions that fit, then jumps back to the left: at width 1920 there
  // are 1872 / 16 + 1 = 118, the last ending exactly at the right edge.
  const std::uint32_t vbar_x = static_cast<std::uint32_t>(vbar_step_ * (n % (vroom / vbar_step_ + 1)));
  const std::uint64_t used = std::uint64_t{bar_height_} + hbar_height_;
  const std::uint32_t hroom = h > used ? static_cast<std::uint32_t>(h - used) : 0;
  const std::uint32_t hbar_y0 = bar_height_ + static_cast<std::uint32_t>(hbar_step_ * (n % (hroom / hbar_step_ + 1)));
  const std::uint32_t hbar_y1 = std::min(hbar_y0 + hbar_height_, h);
  const std::uint32_t box_x0 = text_x_ > s ? text_x_ - s : 0, box_x1 = std::min(text_x_ + 48 * s, w);
  const std::uint32_t box_y0 = text_y_ > s ? text_y_ - s : 0, box_y1 = std::min(text_y_ + 8 * s, h);
  std::uint8_t digits[8];
  std::uint64_t number = n % 100000000;
  for (int i = 7; i >= 0; --i, number /= 10) digits[i] = static_cast<std::uint8_t>(number % 10);

  // The fills go from back to front, so their order decides what shows where shapes cross: the
  // black box covers the bars and keeps the digits readable.
  const auto compose = [&](std::uint32_t y, std::int64_t glyph_row) {
    fill(0, w, kGrey);
    if (y < bar_height_) {
      for (std::uint32_t k = 0; k < 8; ++k)
        fill(static_cast<std::uint32_t>(std::uint64_t{k} * w / 8),
             static_cast<std::uint32_t>(std::uint64_t{k + 1} * w / 8), kBars[k]);
    } else {
      fill(vbar_x, std::min(vbar_x + vbar_width_, w), kWhite);
    }
    if (y >= hbar_y0 && y < hbar_y1) fill(0, w, kOrange);
    if (y >= box_y0 && y < box_y1) fill(box_x0, box_x1, kBlack);
    if (glyph_row < 0) return;
    for (std::uint32_t i = 0; i < 8; ++i)
      for (std::uint32_t c = 0; c < 5; ++c)
        if (kFont[digits[i]][glyph_row] & (0x10 >> c)) {
          const std::uint32_t px = text_x_ + (6 * i + c) * s;
          fill(px, px + s, kGreen);
        }
  };

  const std::size_t stride = std::size_t{w} * 4;
  std::int64_t previous_key = -1;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::int64_t glyph_row =
        y >= text_y_ && y < text_y_ + 7 * s ? static_cast<std::int64_t>((y - text_y_) / s) : -1;
    // The key holds what makes rows differ within one frame: three flags and the digit row. A new
    // shape that depends on y must be added here too, or rows would repeat the wrong content.
    // Frame 0 at 1920 x 1080 composes 13 rows for its 1080 lines.
    const std::int64_t key = (y < bar_height_ ? 1 : 0) | (y >= hbar_y0 && y < hbar_y1 ? 2 : 0) |
                             (y >= box_y0 && y < box_y1 ? 4 : 0) | ((glyph_row + 1) << 3);
    if (key != previous_key) {
      compose(y, glyph_row);
      previous_key = key;
    }
    copy_row(pixels_.data() + y * stride, row_.data(), stride);
  }
#if defined(__SSE2__)
  // Streaming stores are weakly ordered; the fence puts them ahead of later stores, such as one
  // that tells another thread the frame is ready.
  _mm_sfence();
#endif
}

std::span<const std::uint8_t> TestPattern::advance() {
  render(frame_ + 1);
  return pixels_;
}

void TestPattern::draw_pointer(const pointer::PointerImage& image, std::int32_t x, std::int32_t y) {
  test_pointer::blend(pixels_, width_, height_, image, x, y);
}

}  // namespace host_core::test_pattern
