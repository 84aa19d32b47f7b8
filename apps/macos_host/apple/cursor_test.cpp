#include "macos_host/apple/cursor.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/gcc_false_positive.hpp"
#include "macos_host/apple/testing/apple_test.hpp"
#include "macsim/control.hpp"
#include "macsim/hid.hpp"
#include "transport/testing/manual_clock.hpp"

namespace macos_host::apple::cursor {
namespace {

using namespace std::chrono_literals;
using host_core::pointer::PointerSample;
using host_core::pointer::SharedImage;
using Pixels = std::vector<std::uint8_t>;

class CursorTest : public testing::AppleTest {
 protected:
  void SetUp() override {
    AppleTest::SetUp();
    // The main display, and a HiDPI one of 2880 x 1800 pixels, 1440 x 900
    // points, to its right.
    change([](macsim::Control& c) { c.displays = macsim::parse_displays("1:1920x1080@60;2:2880x1800@60:hidpi").value(); });
  }
  void TearDown() override {
    for (const auto& e : macsim::trace()) EXPECT_NE(e.name, "autorelease with no pool in place");
    AppleTest::TearDown();
  }

  static void custom(macsim::CursorImage image) {
    macsim::control().change([&](macsim::Control& c) {
      c.input.system_cursor = macsim::SystemCursor::kCustom;
      c.input.custom_cursor = std::move(image);
    });
  }
  static Pixels fill(std::size_t pixels, Pixels colour) {
    Pixels out;
    // insert growing the vector is read as a write past it (std::vector).
    SW_GCC_FALSE_POSITIVE("-Wstringop-overflow")
    for (std::size_t i = 0; i < pixels; ++i) out.insert(out.end(), colour.begin(), colour.end());
    SW_GCC_FALSE_POSITIVE_END
    return out;
  }
  static Pixels pixel(const host_core::pointer::PointerImage& image, std::size_t x, std::size_t y) {
    const auto at = image.rgba.begin() + static_cast<long>((y * image.width + x) * 4);
    return Pixels(at, at + 4);
  }

  // A source on the HiDPI display whose sleeps move the clock.
  CursorSource source() {
    return CursorSource(2, clock_.clock(), [this](std::uint64_t us) {
      sleeps_.push_back(us);
      clock_.advance(std::chrono::microseconds(us));
    });
  }

  transport::testing::ManualClock clock_{1'000'000};
  std::vector<std::uint64_t> sleeps_;
};

TEST_F(CursorTest, PlacementInGlobalPointsWithTheModesScale) {
  struct Case {
    const char* name;
    std::uint32_t display;
    std::function<void(macsim::Control&)> setup;
    double x, width, height, scale;
  };
  const Case cases[] = {
      {"the main display", 1, {}, 0, 1920, 1080, 1},
      {"the HiDPI display", 2, {}, 1920, 1440, 900, 2},
      {"without a current mode", 2, [](macsim::Control& c) { c.no_current_mode = {2}; }, 1920, 1440, 900, 1},
      {"a display that is gone", 9, {}, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) change(c.setup);
    const Placement p = placement(c.display);
    EXPECT_EQ(p.origin.x, c.x);
    EXPECT_EQ(p.origin.y, 0);
    EXPECT_EQ(p.size.width, c.width);
    EXPECT_EQ(p.size.height, c.height);
    EXPECT_EQ(p.scale, c.scale);
  }
}

TEST_F(CursorTest, OnTheHiDpiDisplayTheArrowDoublesAndPositionsAreItsPixels) {
  CursorSource s = source();
  EXPECT_EQ(s.desktop_size(), (std::pair<std::uint32_t, std::uint32_t>{2880, 1800}));
  macsim::move_cursor(1920 + 100.75, 50.5);
  const auto first = s.poll(20ms);
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(first->image, nullptr) << "the first sample carries a shape";
  EXPECT_EQ(first->image->width, 32u) << "16 points";
  EXPECT_EQ(first->image->height, 32u);
  EXPECT_EQ(first->image->hot_x, 6u) << "the hot spot (3, 2) doubled";
  EXPECT_EQ(first->image->hot_y, 4u);
  EXPECT_EQ(pixel(*first->image, 6, 4), (Pixels{0, 0, 0, 255}));
  EXPECT_EQ(pixel(*first->image, 31, 31), (Pixels{0, 0, 0, 0}));
  EXPECT_EQ(first->x, 201);
  EXPECT_EQ(first->y, 101);
  EXPECT_TRUE(first->visible);
  EXPECT_EQ(first->time_us, 1'000'000u);

  macsim::move_cursor(100, 10);  // on the main display, left of the streamed one
  const auto left = s.poll(20ms);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->x, (100 - 1920) * 2);
  EXPECT_EQ(left->y, 20);
  EXPECT_EQ(left->image, first->image) << "later samples share the shape";
}

TEST_F(CursorTest, ShapesAreConvertedFromTheSystemCursor) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    double scale;
    std::uint32_t width, height, hot_x, hot_y;
    Pixels first_pixel;
  };
  const Case cases[] = {
      {"the arrow at 1x", [] {}, 1, 16, 16, 3, 2, {0, 0, 0, 0}},
      {"no system cursor: the arrow",
       [] { macsim::control().change([](macsim::Control& c) { c.input.system_cursor = macsim::SystemCursor::kNone; }); },
       2, 32, 32, 6, 4, {0, 0, 0, 0}},
      {"alpha 128 at premultiplied 64 comes back as 128",
       [] { custom({1, 1, 1, 1, 0, 0, {128, 128, 128, 128}}); }, 1, 1, 1, 0, 0, {128, 128, 128, 128}},
      {"an image of 5000 pixels is drawn into 4096", [] { custom({5000, 2, 5000, 2, 0, 0, fill(10000, {9, 8, 7, 255})}); },
       1, 4096, 2, 0, 0, {9, 8, 7, 255}},
      {"sizes round up and hot spots down",
       [] { custom({3, 3, 1.5, 1.25, 0.75, 1.2, fill(9, {255, 255, 255, 255})}); }, 1.5, 3, 2, 1, 1, {255, 255, 255, 255}},
      {"a hot spot outside the image is held inside", [] { custom({2, 2, 2, 2, 7, 0, fill(4, {1, 2, 3, 255})}); }, 1, 2, 2,
       1, 0, {1, 2, 3, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    macsim::control().change([](macsim::Control& ctl) { ctl.input = macsim::InputControl{}; });
    c.setup();
    const SharedImage made = read_shape(c.scale, nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->width, c.width);
    EXPECT_EQ(made->height, c.height);
    EXPECT_EQ(made->hot_x, c.hot_x);
    EXPECT_EQ(made->hot_y, c.hot_y);
    EXPECT_EQ(pixel(*made, 0, 0), c.first_pixel);
  }
}

TEST_F(CursorTest, TheKeptShapeStaysWhenUnreadableOrUnchanged) {
  const SharedImage arrow = read_shape(2, nullptr);
  ASSERT_NE(arrow, nullptr);
  EXPECT_EQ(read_shape(2, arrow), arrow) << "unchanged: the same shared image";
  change([](macsim::Control& c) { c.input.cg_image = false; });
  EXPECT_EQ(read_shape(2, arrow), arrow) << "no CGImage";
  EXPECT_EQ(read_shape(2, nullptr), nullptr);
  change([](macsim::Control& c) { c.input.cg_image = true; });
  const SharedImage at_1x = read_shape(1, arrow);
  ASSERT_NE(at_1x, arrow);
  EXPECT_EQ(at_1x->width, 16u);
}

TEST_F(CursorTest, VisibilityFromTheSystemAndVisibleWhenItCannotSay) {
  struct Case {
    const char* name;
    bool cursor_visible, function, want;
  };
  const Case cases[] = {
      {"shown", true, true, true},
      {"hidden", false, true, false},
      {"the function is missing", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    change([&](macsim::Control& ctl) {
      ctl.input.cursor_visible = c.cursor_visible;
      ctl.input.visibility_function = c.function;
    });
    CursorSource s = source();  // looks the function up once, now
    change([](macsim::Control& ctl) { ctl.input.visibility_function = true; });
    const auto sample = s.poll(20ms);
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sample->visible, c.want);
  }
}

TEST_F(CursorTest, OneSampleEvery2MsAtMostAndNoneMadeUpAfterALatePoll) {
  CursorSource s = source();
  ASSERT_TRUE(s.poll(20ms).has_value()) << "the first is due at once";
  EXPECT_TRUE(sleeps_.empty());
  const auto second = s.poll(20ms);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(sleeps_, std::vector<std::uint64_t>{2000});
  EXPECT_EQ(second->time_us, 1'002'000u);

  clock_.advance(10ms);  // the caller comes late
  const auto late = s.poll(20ms);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->time_us, 1'012'000u);
  EXPECT_EQ(sleeps_.size(), 1u) << "it was due long ago";

  sleeps_.clear();
  EXPECT_FALSE(s.poll(1500us).has_value()) << "the next is due 2 ms after the late one";
  EXPECT_EQ(sleeps_, std::vector<std::uint64_t>{1500}) << "the whole time-out";
  const auto next = s.poll(20ms);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->time_us, 1'014'000u);
  EXPECT_EQ(sleeps_, (std::vector<std::uint64_t>{1500, 500}));
}

TEST_F(CursorTest, TheShapeIsReadEvery33MsAndHandedOutAgainWhileUnchanged) {
  CursorSource s = source();
  const auto first = s.poll(20ms);
  ASSERT_TRUE(first.has_value() && first->image);
  custom({1, 1, 1, 1, 0, 0, {255, 0, 0, 255}});
  clock_.advance(30ms);
  const auto before = s.poll(20ms);
  EXPECT_EQ(before->image, first->image) << "not read again before 33 ms";
  macsim::control().change([](macsim::Control& c) { c.input.system_cursor = macsim::SystemCursor::kArrow; });
  clock_.advance(3ms);
  const auto same = s.poll(20ms);
  EXPECT_EQ(same->image, first->image) << "read again, unchanged: the same object";
  custom({1, 1, 1, 1, 0, 0, {255, 0, 0, 255}});
  clock_.advance(33ms);
  const auto changed = s.poll(20ms);
  ASSERT_NE(changed->image, first->image);
  EXPECT_EQ(changed->image->width, 2u) << "one point at 2x";
  EXPECT_EQ(pixel(*changed->image, 1, 1), (Pixels{255, 0, 0, 255}));
}

TEST_F(CursorTest, ANewPointSizeIsFollowedWithinAQuarterSecondInTheStartingPixels) {
  CursorSource s = source();
  macsim::move_cursor(1920 + 1000, 10);
  ASSERT_EQ(s.poll(20ms)->x, 2000);
  // The HiDPI display switches to 2880 x 1800 points.
  change([](macsim::Control& c) { c.displays = macsim::parse_displays("1:1920x1080@60;2:2880x1800@60").value(); });
  macsim::move_cursor(1920 + 2000, 10);
  clock_.advance(200ms);
  EXPECT_EQ(s.poll(20ms)->x, 4000) << "the old scale until the placement is read again";
  clock_.advance(50ms);
  EXPECT_EQ(s.poll(20ms)->x, 2000) << "2880 pixels over 2880 points now";
  EXPECT_EQ(s.desktop_size(), (std::pair<std::uint32_t, std::uint32_t>{2880, 1800})) << "fixed at the start";
}

}  // namespace
}  // namespace macos_host::apple::cursor
