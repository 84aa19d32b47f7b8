#include <gtest/gtest.h>

#include "macsim/control.hpp"
#include "macsim/core_graphics.hpp"
#include "macsim/testing/main_thread.hpp"

namespace macsim {
namespace {

class WindowServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control().reset();
    control().change([](Control& c) { c.displays = parse_displays("1:1920x1080@60;2:2880x1800@60:hidpi").value(); });
  }
  void TearDown() override { EXPECT_EQ(testing::leftovers(), ""); }

  static std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> modes(CGDirectDisplayID id,
                                                                                          bool duplicates) {
    const void* keys[] = {kCGDisplayShowDuplicateLowResolutionModes};
    const void* values[] = {duplicates ? kCFBooleanTrue : kCFBooleanFalse};
    CFDictionaryRef options =
        CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFArrayRef all = CGDisplayCopyAllDisplayModes(id, options);
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> out;
    for (CFIndex i = 0; i < CFArrayGetCount(all); ++i) {
      auto m = static_cast<CGDisplayModeRef>(const_cast<void*>(CFArrayGetValueAtIndex(all, i)));
      out.emplace_back(CGDisplayModeGetWidth(m), CGDisplayModeGetHeight(m), CGDisplayModeGetPixelWidth(m),
                       CGDisplayModeGetPixelHeight(m));
    }
    CFRelease(all);
    CFRelease(options);
    return out;
  }
};

TEST_F(WindowServerTest, DisplaysSideBySideInPoints) {
  EXPECT_EQ(CGMainDisplayID(), 1u);
  CGDirectDisplayID ids[4];
  std::uint32_t count = 0;
  ASSERT_EQ(CGGetOnlineDisplayList(4, ids, &count), kCGErrorSuccess);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[1], 2u);
  const CGRect main = CGDisplayBounds(1);
  const CGRect retina = CGDisplayBounds(2);
  EXPECT_EQ(main.size.width, 1920);
  EXPECT_EQ(retina.origin.x, 1920);
  EXPECT_EQ(retina.size.width, 1440);
  EXPECT_EQ(retina.size.height, 900);
  EXPECT_EQ(CGDisplayBounds(9).size.width, 0);  // no such display
}

TEST_F(WindowServerTest, HiDpiModesAlsoAt1xWithTheDuplicatesOption) {
  using M = std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>;
  EXPECT_EQ(modes(2, false), (std::vector<M>{{1440, 900, 2880, 1800}, {2880, 1800, 2880, 1800}}));
  EXPECT_EQ(modes(2, true), (std::vector<M>{{1440, 900, 2880, 1800}, {2880, 1800, 2880, 1800}, {1440, 900, 1440, 900}}));
  EXPECT_EQ(modes(1, true), (std::vector<M>{{1920, 1080, 1920, 1080}}));
}

TEST_F(WindowServerTest, AConfigurationChangesTheModeAndTheDesktop) {
  const void* keys[] = {kCGDisplayShowDuplicateLowResolutionModes};
  const void* values[] = {kCFBooleanTrue};
  CFDictionaryRef options =
      CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFArrayRef all = CGDisplayCopyAllDisplayModes(1, options);
  CGDisplayConfigRef config;
  // The main display takes the only mode it has; a mode of another display is refused.
  CFArrayRef other = CGDisplayCopyAllDisplayModes(2, options);
  ASSERT_EQ(CGBeginDisplayConfiguration(&config), kCGErrorSuccess);
  auto native = static_cast<CGDisplayModeRef>(const_cast<void*>(CFArrayGetValueAtIndex(other, 1)));
  ASSERT_EQ(CGConfigureDisplayWithDisplayMode(config, 2, native, nullptr), kCGErrorSuccess);
  ASSERT_EQ(CGCompleteDisplayConfiguration(config, kCGConfigureForSession), kCGErrorSuccess);
  EXPECT_EQ(CGDisplayBounds(2).size.width, 2880);
  ASSERT_EQ(CGBeginDisplayConfiguration(&config), kCGErrorSuccess);
  ASSERT_EQ(CGConfigureDisplayWithDisplayMode(config, 1, native, nullptr), kCGErrorSuccess);
  EXPECT_EQ(CGCompleteDisplayConfiguration(config, kCGConfigureForSession), kCGErrorIllegalArgument);
  for (CFTypeRef o : {static_cast<CFTypeRef>(all), static_cast<CFTypeRef>(other), static_cast<CFTypeRef>(options)})
    CFRelease(o);
}

TEST_F(WindowServerTest, FramebuffersShowTheDisplayTheFrameAndTheDrags) {
  auto fb = framebuffer(2);
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->width, 2880u);
  EXPECT_EQ(fb->height, 1800u);
  auto pixel = [&](const Framebuffer& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = f.bgra.data() + y * f.stride + x * 4;
    return Colour{p[0], p[1], p[2]};
  };
  EXPECT_EQ(pixel(*fb, 2000, 1000), display_colour(2));
  EXPECT_NE(display_colour(1), display_colour(2));

  // While activity is on, frames move the bar and count; off, nothing changes.
  advance_frame(2);
  advance_frame(2);
  auto later = framebuffer(2);
  EXPECT_EQ(later->frame, 2u);
  EXPECT_EQ(pixel(*later, 8 + 8 * 30, 10), (Colour{255, 255, 255}));  // bit 1 of the counter
  EXPECT_EQ(pixel(*later, 8 + 8 * 31, 10), (Colour{0, 0, 0}));        // bit 0
  control().change([](Control& c) { c.activity = false; });
  advance_frame(2);
  EXPECT_EQ(framebuffer(2)->generation, later->generation);

  // A drag at global point (1920 + 500, 300) lands at pixel (1000, 600) of the 2x display.
  ASSERT_TRUE(paint_mark(1920 + 500, 300));
  auto marked = framebuffer(2);
  EXPECT_GT(marked->generation, later->generation);
  EXPECT_EQ(pixel(*marked, 1000, 600), (Colour{255, 0, 255}));
  EXPECT_EQ(pixel(*marked, 1010, 600), display_colour(2));
  EXPECT_FALSE(paint_mark(-5, 300));
}

}  // namespace
}  // namespace macsim
