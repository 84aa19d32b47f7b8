/*
 * Checks the test picture and the test pointer against exact values for known sizes: the layout,
 * pixel colours at chosen points, and the frame number read back from the picture itself. The
 * pointer source runs on a clock that its own sleep function moves forward, so its timing is exact
 * and the test does not really wait.
 */
#include "host_core/test_pattern.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "host_core/test_pointer.hpp"

namespace host_core {
namespace {

using test_pattern::pattern_size;
using test_pattern::TestPattern;

TEST(PatternSize, FitsTheBoundAndRoundsToEven) {
  struct Case {
    std::uint16_t w, h;
    std::uint32_t want_w, want_h;
  };
  // The first case is limited by its height, 2400 x 1080 by its width. 1001 x 501 already fits and
  // is only rounded down; a side of 0 counts as 1 and ends at 2.
  const Case cases[] = {
      {2732, 2048, 1440, 1080}, {2048, 2732, 1080, 1440}, {2560, 1600, 1728, 1080}, {2400, 1080, 1920, 864},
      {1920, 1080, 1920, 1080}, {1080, 1920, 1080, 1920}, {1, 1, 2, 2},             {0, 0, 2, 2},
      {1001, 501, 1000, 500},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pattern_size(c.w, c.h), std::make_pair(c.want_w, c.want_h)) << c.w << "x" << c.h;
}

TEST(TestPattern, Layout) {
  TestPattern hd(1920, 1080);
  EXPECT_EQ(hd.bar_height(), 135u);
  EXPECT_EQ(hd.vbar_width(), 48u);
  EXPECT_EQ(hd.vbar_step(), 16u);
  EXPECT_EQ(hd.hbar_height(), 27u);
  EXPECT_EQ(hd.hbar_step(), 9u);
  // At this scale the number is 47 * 30 = 1410 wide and 7 * 30 = 210 high, and centring it gives
  // (255, 435).
  EXPECT_EQ(hd.scale(), 30u);
  EXPECT_EQ(hd.text_x(), 255u);
  EXPECT_EQ(hd.text_y(), 435u);

  TestPattern none(0, 0);
  EXPECT_EQ(none.width(), 1u);
  EXPECT_EQ(none.height(), 1u);
  EXPECT_EQ(none.pixels().size(), 4u);

  TestPattern tiny(3, 3);  // the number box is clipped to the picture
  EXPECT_EQ(tiny.vbar_width(), 2u);
  EXPECT_EQ(tiny.scale(), 1u);
  tiny.render(12345);
  EXPECT_EQ(tiny.pixels().size(), 36u);
}

struct Bgra {
  std::uint8_t b, g, r, a;
  bool operator==(const Bgra&) const = default;
};
Bgra pixel(const TestPattern& p, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* q = &p.pixels()[(std::size_t{y} * p.width() + x) * 4];
  return {q[0], q[1], q[2], q[3]};
}
constexpr Bgra kWhite{255, 255, 255, 255}, kGrey{32, 32, 32, 255}, kOrange{0, 140, 255, 255},
    kGreen{0, 255, 0, 255}, kBlack{0, 0, 0, 255};

TEST(TestPattern, BarsSweep) {
  TestPattern p(1920, 1080);
  // The white bar has 118 positions and the orange one 103. Frame 117 is the white bar's last
  // place, x = 1872, and 118 is back at 0. Frame 500 gives x = 16 * 28 = 448 and offset = 9 * 88 =
  // 792.
  for (std::uint64_t n : {0ULL, 1ULL, 117ULL, 118ULL, 500ULL}) {
    p.render(n);
    const std::uint32_t x = 16 * (n % 118);
    const std::uint32_t offset = 9 * (n % 103);
    const std::uint32_t row = 1079;  // below the orange bar for these frames
    EXPECT_EQ(pixel(p, x, row), kWhite) << n;
    EXPECT_EQ(pixel(p, x + 47, row), kWhite) << n;
    // In frame 117 the bar reaches the right edge, so there is no pixel beyond it to read.
    if (x + 48 < 1920) {
      EXPECT_EQ(pixel(p, x + 48, row), kGrey) << n;
    }
    if (x > 0) {
      EXPECT_EQ(pixel(p, x - 1, row), kGrey) << n;
    }
    // Column 1000 runs through the number box, so the frames are ones where the orange bar stays
    // clear of the box's rows, 405 to 674.
    EXPECT_EQ(pixel(p, 1000, 135 + offset), kOrange) << n;
    EXPECT_EQ(pixel(p, 1000, 135 + offset + 26), kOrange) << n;
    EXPECT_EQ(pixel(p, 1000, 135 + offset + 27), kGrey) << n;
  }
  // Colour bars: yellow second, black last.
  EXPECT_EQ(pixel(p, 240, 0), (Bgra{0, 255, 255, 255}));
  EXPECT_EQ(pixel(p, 1919, 134), kBlack);
}

// Reads the eight digits back from the picture with the font as written down.
std::string read_number(const TestPattern& p) {
  // A separate copy of the font, so that a change to the renderer's table shows up here as a wrong
  // digit.
  static const std::uint8_t kFont[10][7] = {
      {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
      {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
      {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
      {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
      {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
  };
  std::string out;
  const std::uint32_t s = p.scale();
  for (std::uint32_t i = 0; i < 8; ++i) {
    std::uint8_t rows[7] = {};
    for (std::uint32_t r = 0; r < 7; ++r)
      for (std::uint32_t c = 0; c < 5; ++c) {
        // Reads the middle of each font cell: at scale 30 the second digit's left column is
        // sampled at x = 255 + 6 * 30 + 15 = 450. A cell that is not green must be black, which
        // also checks the box behind the digits.
        const Bgra px = pixel(p, p.text_x() + (6 * i + c) * s + s / 2, p.text_y() + r * s + s / 2);
        if (px == kGreen) {
          rows[r] |= 0x10 >> c;
        } else {
          EXPECT_EQ(px, kBlack);
        }
      }
    char digit = '?';
    for (int d = 0; d < 10; ++d)
      if (std::equal(rows, rows + 7, kFont[d])) digit = static_cast<char>('0' + d);
    out.push_back(digit);
  }
  return out;
}

TEST(TestPattern, FrameNumber) {
  TestPattern p(1920, 1080);
  // Nine digits: the picture keeps the last eight.
  p.render(123456789);
  EXPECT_EQ(read_number(p), "23456789");
  p.render(7);
  EXPECT_EQ(read_number(p), "00000007");
  p.advance();
  EXPECT_EQ(p.frame(), 8u);
  EXPECT_EQ(read_number(p), "00000008");
}

TEST(TestPointer, SizeFollowsTheDesktopHeight) {
  struct Case {
    std::uint32_t h, want_w, want_h;
  };
  // The enlargement is the height / 540 in whole steps, times the 12 x 19 arrow: 4 for 2160, 2 for
  // 1080, and for 500 a 0 raised to 1.
  for (const Case& c : {Case{2160, 48, 76}, Case{1080, 24, 38}, Case{500, 12, 19}}) {
    test_pointer::TestPointer tp(1920, c.h);
    EXPECT_EQ(tp.image()->width, c.want_w) << c.h;
    EXPECT_EQ(tp.image()->height, c.want_h) << c.h;
  }
}

TEST(TestPointer, Blend) {
  TestPattern p(64, 64);
  // In frame 0 both (40, 40) and (41, 40) are plain grey, so this value also serves for the
  // transparent draw one column on.
  const Bgra before = pixel(p, 40, 40);
  auto opaque = pointer::PointerImage::from_rgba(1, 1, 0, 0, {10, 20, 30, 255}).value();
  auto clear = pointer::PointerImage::from_rgba(1, 1, 0, 0, {10, 20, 30, 0}).value();
  p.draw_pointer(*opaque, 40, 40);
  EXPECT_EQ(pixel(p, 40, 40), (Bgra{30, 20, 10, 255})) << "alpha 255 replaces, channels reordered";
  p.draw_pointer(*clear, 41, 40);
  EXPECT_EQ(pixel(p, 41, 40), before) << "alpha 0 leaves the frame";

  // Hot spot at x = -5: only the image's columns from 5 on land.
  TestPattern q(64, 64);
  base::Bytes row(10 * 4);
  for (int j = 0; j < 10; ++j) row[j * 4 + 3] = 255;  // opaque black
  auto wide = pointer::PointerImage::from_rgba(10, 1, 0, 0, row).value();
  q.draw_pointer(*wide, -5, 50);
  // The white bar covers columns 0 and 1 in frame 0, so black there shows that the image replaced
  // it. Column 5 must match an untouched picture.
  for (std::uint32_t x = 0; x < 5; ++x) EXPECT_EQ(pixel(q, x, 50), kBlack) << x;
  EXPECT_EQ(pixel(q, 5, 50), pixel(TestPattern(64, 64), 5, 50));
}

TEST(TestPointerSource, PacesSamplesOnItsClock) {
  auto now = std::make_shared<std::atomic<std::uint64_t>>(10'000'000);
  auto clock = transport::clock::MonotonicClock::driven_by(now);
  std::vector<std::uint64_t> slept;
  // Sleeping moves the driven clock by the time asked for and records it, so the waits can be
  // checked.
  test_pointer::TestPointerSource source(1920, 1080, clock, [&](std::uint64_t us) {
    slept.push_back(us);
    now->fetch_add(us);
  });
  EXPECT_EQ(source.desktop_size(), std::make_pair(1920u, 1080u));

  auto first = source.poll(std::chrono::milliseconds(20));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->time_us, 10'000'000u);
  EXPECT_TRUE(first->visible);

  EXPECT_FALSE(source.poll(std::chrono::milliseconds(1))) << "the next sample is 2 ms away";
  EXPECT_EQ(slept.back(), 1000u);

  // The failed poll already used 1 ms of the interval. This sample still falls 2000 us after the
  // first, so a timeout does not restart the wait.
  auto second = source.poll(std::chrono::milliseconds(20));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->time_us, first->time_us + 2000);
  EXPECT_EQ(second->image, first->image) << "the same image object every time";

  // The circle: at phase 0 the pointer is right of the centre by 3/10 of the height.
  EXPECT_EQ(test_pointer::circle_position(0, 1920, 1080), std::make_pair(960 + 324, 540));
  // A turn takes 1.8 s, so 450 ms is a quarter of it, and y grows downwards. At 3.7 s the pointer
  // rests 16 pixels past the right edge.
  EXPECT_EQ(test_pointer::circle_position(450'000, 1920, 1080), std::make_pair(960, 540 + 324));
  EXPECT_EQ(test_pointer::circle_position(3'700'000, 1920, 1080), std::make_pair(1936, 540));
}

}  // namespace
}  // namespace host_core
