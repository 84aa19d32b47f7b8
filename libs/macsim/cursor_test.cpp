#include <gtest/gtest.h>

#include <vector>

#include "macsim/app_kit.hpp"
#include "macsim/control.hpp"
#include "macsim/core_graphics_images.hpp"
#include "macsim/objc.hpp"
#include "macsim/testing/main_thread.hpp"

namespace macsim {
namespace {

using Pixels = std::vector<std::uint8_t>;
constexpr CGBitmapInfo kRgbaBig = kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder32Big;

template <class R = id, class... A>
R msg(const void* receiver, const char* selector, A... args) {
  using Fn = R (*)(id, SEL, A...);
  return reinterpret_cast<Fn>(&objc_msgSend)(static_cast<id>(const_cast<void*>(receiver)), sel_registerName(selector),
                                             args...);
}

class CursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control().reset();
    pool_ = msg(msg(objc_getClass("NSAutoreleasePool"), "alloc"), "init");
  }
  void TearDown() override {
    if (pool_) msg<void>(pool_, "drain");
    EXPECT_EQ(testing::leftovers(), "");
  }

  static CGImageRef cg_image_of(id cursor) {
    id image = msg(cursor, "image");
    const NSSize size = msg<NSSize>(image, "size");
    NSRect rect{{0, 0}, size};
    return msg<CGImageRef>(image, "CGImageForProposedRect:context:hints:", &rect, nil, nil);
  }
  // A custom cursor's CGImage (autoreleased).
  static CGImageRef custom(std::uint32_t width, std::uint32_t height, Pixels rgba) {
    control().change([&](Control& c) {
      c.input.system_cursor = SystemCursor::kCustom;
      c.input.custom_cursor = CursorImage{width, height, double(width), double(height), 0, 0, rgba};
    });
    return cg_image_of(msg(objc_getClass("NSCursor"), "currentSystemCursor"));
  }
  // The image drawn into a width x height context over `start` (zero when empty).
  static Pixels draw(CGImageRef image, std::size_t width, std::size_t height, CGRect rect, Pixels start = {}) {
    if (start.empty()) start.assign(width * height * 4, 0);
    CGColorSpaceRef space = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
    CGContextRef context = CGBitmapContextCreate(start.data(), width, height, 8, width * 4, space, kRgbaBig);
    EXPECT_NE(context, nullptr);
    CGContextDrawImage(context, rect, image);
    CGContextRelease(context);
    CGColorSpaceRelease(space);
    return start;
  }
  static Pixels draw(CGImageRef image, std::size_t width, std::size_t height) {
    return draw(image, width, height, CGRect{{0, 0}, {double(width), double(height)}});
  }

  id pool_ = nil;
};

TEST_F(CursorTest, TheArrowIsDrawnFromTheRepresentationNearestTheTarget) {
  id arrow = msg(objc_getClass("NSCursor"), "arrowCursor");
  ASSERT_NE(arrow, nil);
  const NSSize size = msg<NSSize>(msg(arrow, "image"), "size");
  const NSPoint hot = msg<NSPoint>(arrow, "hotSpot");
  EXPECT_EQ(size.width, 16);
  EXPECT_EQ(size.height, 16);
  EXPECT_EQ(hot.x, 3);
  EXPECT_EQ(hot.y, 2);
  CGImageRef image = cg_image_of(arrow);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(CGImageGetWidth(image), 16u);

  const Pixels one = draw(image, 16, 16);
  const Pixels two = draw(image, 32, 32);
  const auto at = [](const Pixels& p, std::size_t width, std::size_t x, std::size_t y) {
    return Pixels(p.begin() + static_cast<long>((y * width + x) * 4), p.begin() + static_cast<long>((y * width + x + 1) * 4));
  };
  EXPECT_EQ(at(one, 16, 3, 2), (Pixels{0, 0, 0, 255})) << "the tip is black";
  EXPECT_EQ(at(two, 32, 6, 4), (Pixels{0, 0, 0, 255}));
  EXPECT_EQ(at(one, 16, 5, 8), (Pixels{255, 255, 255, 255})) << "inside is white";
  EXPECT_EQ(at(two, 32, 15, 0), (Pixels{0, 0, 0, 0})) << "around is clear";
  bool differs = false;
  for (std::size_t y = 0; y < 32; ++y)
    for (std::size_t x = 0; x < 32; ++x) differs |= at(two, 32, x, y) != at(one, 16, x / 2, y / 2);
  EXPECT_TRUE(differs) << "the 2x picture is its own, not the 1x one doubled";
}

TEST_F(CursorTest, TheSystemCursorAndItsImageFollowTheControl) {
  Class cursor_class = objc_getClass("NSCursor");
  EXPECT_EQ(msg<NSSize>(msg(msg(cursor_class, "currentSystemCursor"), "image"), "size").width, 16) << "the arrow";

  control().change([](Control& c) {
    c.input.system_cursor = SystemCursor::kCustom;
    c.input.custom_cursor = CursorImage{4, 2, 2, 1, 1.5, 0.5, Pixels(32, 9)};
  });
  id custom = msg(cursor_class, "currentSystemCursor");
  const NSSize size = msg<NSSize>(msg(custom, "image"), "size");
  EXPECT_EQ(size.width, 2);
  EXPECT_EQ(size.height, 1);
  EXPECT_EQ(msg<NSPoint>(custom, "hotSpot").x, 1.5);
  CGImageRef image = cg_image_of(custom);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(CGImageGetWidth(image), 4u);
  EXPECT_EQ(CGImageGetHeight(image), 2u);

  control().change([](Control& c) { c.input.cg_image = false; });
  EXPECT_EQ(cg_image_of(custom), nullptr);
  control().change([](Control& c) { c.input.system_cursor = SystemCursor::kNone; });
  EXPECT_EQ(msg(cursor_class, "currentSystemCursor"), nil);
  EXPECT_NE(msg(cursor_class, "arrowCursor"), nil);
}

TEST_F(CursorTest, DrawingScalesByAreaAndStoresPremultipliedPixels) {
  const Pixels red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255}, clear{0, 0, 0, 0};
  const auto cat = [](std::initializer_list<Pixels> parts) {
    Pixels out;
    for (const Pixels& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    std::uint32_t width, height;
    Pixels image;
    std::size_t target_width, target_height;
    Pixels want;
  };
  const Case cases[] = {
      {"half-transparent grey is premultiplied", 1, 1, {128, 128, 128, 128}, 1, 1, {64, 64, 64, 128}},
      {"doubled", 2, 1, cat({red, blue}), 4, 1, cat({red, red, blue, blue})},
      {"halved: white over clear averages", 2, 1, cat({{255, 255, 255, 255}, clear}), 1, 1, {128, 128, 128, 128}},
      {"two thirds and one third", 3, 1, cat({red, green, blue}), 2, 1, cat({{170, 85, 0, 255}, {0, 85, 170, 255}})},
      {"the first row is the top", 1, 2, cat({red, blue}), 1, 2, cat({red, blue})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CGImageRef image = custom(c.width, c.height, c.image);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(draw(image, c.target_width, c.target_height), c.want);
  }
}

TEST_F(CursorTest, AWideImageShrinksIntoTheBufferAndAPartCoverComposesOver) {
  Pixels wide;
  for (int i = 0; i < 5000; ++i) wide.insert(wide.end(), {10, 20, 30, 255});
  const Pixels shrunk = draw(custom(5000, 1, wide), 4096, 1);
  for (std::size_t x = 0; x < 4096; ++x) {
    ASSERT_EQ(Pixels(shrunk.begin() + static_cast<long>(x * 4), shrunk.begin() + static_cast<long>(x * 4 + 4)),
              (Pixels{10, 20, 30, 255}))
        << x;
  }
  // Half of each of two opaque black pixels is covered by white.
  const Pixels over = draw(custom(1, 1, {255, 255, 255, 255}), 2, 1, CGRect{{0.5, 0}, {1, 1}}, {0, 0, 0, 255, 0, 0, 0, 255});
  EXPECT_EQ(over, (Pixels{128, 128, 128, 255, 128, 128, 128, 255}));
}

TEST_F(CursorTest, BitmapContextsOnlyOfTheOneFormat) {
  CGColorSpaceRef space = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
  ASSERT_NE(space, nullptr);
  CFStringRef other = CFSTR("kCGColorSpaceGenericGray");
  EXPECT_EQ(CGColorSpaceCreateWithName(other), nullptr);
  struct Case {
    const char* name;
    std::size_t width, height, bits, row;
    CGColorSpaceRef space;
    CGBitmapInfo info;
    bool made;
  };
  const Case cases[] = {
      {"the one format", 4, 2, 8, 16, space, kRgbaBig, true},
      {"longer rows", 4, 2, 8, 20, space, kRgbaBig, true},
      {"no width", 0, 2, 8, 16, space, kRgbaBig, false},
      {"16 bits", 4, 2, 16, 32, space, kRgbaBig, false},
      {"short rows", 4, 2, 8, 15, space, kRgbaBig, false},
      {"no colour space", 4, 2, 8, 16, nullptr, kRgbaBig, false},
      {"alpha first", 4, 2, 8, 16, space, kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little, false},
      {"not premultiplied", 4, 2, 8, 16, space, kCGImageAlphaLast | kCGBitmapByteOrder32Big, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CGContextRef context = CGBitmapContextCreate(nullptr, c.width, c.height, c.bits, c.row, c.space, c.info);
    EXPECT_EQ(context != nullptr, c.made);
    if (context) {
      const auto* data = static_cast<const std::uint8_t*>(CGBitmapContextGetData(context));
      EXPECT_EQ(Pixels(data, data + c.row * c.height), Pixels(c.row * c.height, 0)) << "a zeroed buffer of its own";
      CGContextRelease(context);
    }
  }
  CGColorSpaceRelease(space);
}

TEST_F(CursorTest, PoolsReleaseWhatWasAutoreleasedIntoThemAndThoseAbove) {
  Class cursor_class = objc_getClass("NSCursor");
  const auto live = [] {
    const auto all = live_objects();
    const auto it = all.find("NSCursor");
    return it == all.end() ? 0 : it->second;
  };
  id outer = msg(msg(objc_getClass("NSAutoreleasePool"), "alloc"), "init");
  msg(cursor_class, "arrowCursor");
  id inner = msg(msg(objc_getClass("NSAutoreleasePool"), "alloc"), "init");
  msg(cursor_class, "arrowCursor");
  EXPECT_EQ(live(), 2);
  msg<void>(inner, "drain");
  EXPECT_EQ(live(), 1);
  msg(msg(objc_getClass("NSAutoreleasePool"), "alloc"), "init");  // left open: the outer drain pops it too
  msg(cursor_class, "arrowCursor");
  msg<void>(outer, "drain");
  EXPECT_EQ(live(), 0);

  msg<void>(pool_, "drain");
  pool_ = nil;
  id leaked = msg(cursor_class, "arrowCursor");
  bool noted = false;
  for (const TraceEntry& t : trace())
    if (t.name == "autorelease with no pool in place" && t.detail["class"] == "NSCursor") noted = true;
  EXPECT_TRUE(noted);
  EXPECT_EQ(live(), 1) << "it leaks, as on a Mac";
  objc_release(leaked);
}

}  // namespace
}  // namespace macsim
