/*
 * Runs the capturer against a simulated Mac and a hand-set clock, and compares the buffers it
 * hands out, byte by byte, with a second TestPattern advanced in step. Buffer identity and the two
 * time stamps show whether a frame was made anew or handed out again. With a pointer, single
 * pixels around its tip show where it was drawn and that a redraw leaves no trace of it. Failures
 * are switched on in the simulation and matched by their error text. Buffers have to be gone
 * before restart_mac, which fails the test on leftovers.
 */
#include "macos_host/apple/test_pattern.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "macos_host/apple/testing/apple_test.hpp"
#include "macos_host/apple/testing/pictures.hpp"
#include "macsim/core_video.hpp"
#include "transport/testing/manual_clock.hpp"

namespace macos_host::apple::test_pattern {
namespace {

using namespace std::chrono_literals;
using host_core::test_pattern::TestPattern;
using host_core::test_pointer::TestPointer;

// The buffer's rows, each cut to width x 4 bytes.
base::Bytes rows_of(CVPixelBufferRef buffer) {
  // The base address is valid only between lock and unlock, and the unlock has to pass the same
  // read-only flag as the lock.
  CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  // The stride is what the buffer uses per row, the row length is what the picture needs. At 1366
  // pixels that is 5504 against 5464, so 40 bytes of padding are dropped from each row and the
  // result compares directly with the pattern's unpadded pixels.
  const std::size_t stride = CVPixelBufferGetBytesPerRow(buffer), row = CVPixelBufferGetWidth(buffer) * 4;
  base::Bytes out;
  for (std::size_t y = 0; y < CVPixelBufferGetHeight(buffer); ++y) out.insert(out.end(), base + y * stride, base + y * stride + row);
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  return out;
}

base::Bytes pixels_of(const TestPattern& p) { return base::Bytes(p.pixels().begin(), p.pixels().end()); }

class TestPatternTest : public testing::AppleTest {
 protected:
  // Microseconds, starting at 0. Time stands still until a test sets it, so the stamps can be
  // compared exactly.
  transport::testing::ManualClock clock_{0};
};

TEST_F(TestPatternTest, EachFrameIsANewBufferWithThePatternRowByRow) {
  // 1366 x 4 bytes pad to 5504 a row; 320 x 4 bytes need no padding.
  struct Case {
    std::uint32_t width, height;
    std::size_t bytes_per_row;
  };
  for (const Case& c : {Case{1366, 768, 5504}, Case{320, 240, 1280}}) {
    SCOPED_TRACE(c.width);
    {
      // The inner block ends the life of the capturer and of both results, which hold references
      // to buffers, before restart_mac looks for live objects.
      TestPatternCapturer capturer(TestPattern(c.width, c.height), clock_.clock(), std::nullopt);
      TestPattern reference(c.width, c.height);
      clock_.set_us(1'000);
      auto first = capturer.capture(0ms);
      ASSERT_TRUE(first.ok()) << first.error();
      ASSERT_TRUE(first->has_value());
      CVPixelBufferRef b = (*first)->frame.buffer.get();
      EXPECT_EQ(CVPixelBufferGetPixelFormatType(b), kCVPixelFormatType_32BGRA);
      EXPECT_EQ(CVPixelBufferGetBytesPerRow(b), c.bytes_per_row);
      EXPECT_EQ(rows_of(b), pixels_of(reference));
      EXPECT_EQ((*first)->frame.captured_us, 1'000u);
      EXPECT_EQ((*first)->captured_us, 1'000u);
      EXPECT_FALSE((*first)->presented_us);
      // The next capture moves the pattern on a frame, into a buffer of its own.
      clock_.set_us(2'000);
      auto second = capturer.capture(0ms);
      ASSERT_TRUE(second.ok() && second->has_value());
      // The first result is still held here, so its address cannot have been reused and a
      // different pointer does mean a different buffer.
      EXPECT_NE((*second)->frame.buffer.get(), b);
      reference.advance();
      EXPECT_EQ(rows_of((*second)->frame.buffer.get()), pixels_of(reference));
      EXPECT_EQ(capturer.pattern().frame(), 1u);
      // Buffers made with an IOSurface behind them.
      int made = 0;
      for (const auto& e : macsim::trace()) {
        if (e.name != "CVPixelBufferCreate") continue;
        EXPECT_EQ(e.detail["iosurface"], true);
        ++made;
      }
      EXPECT_EQ(made, 2);
    }
    restart_mac();  // the buffers all released
  }
}

TEST_F(TestPatternTest, WithoutAPointerTheCurrentFrameIsTheSameBuffer) {
  TestPatternCapturer capturer(TestPattern(320, 240), clock_.clock(), std::nullopt);
  clock_.set_us(500);
  // With no last buffer to repeat, this call has to make one. The pattern stays at frame 0, as the
  // last check shows.
  auto made = capturer.capture_current();  // before any frame: the first one
  ASSERT_TRUE(made.ok() && made->has_value());
  clock_.set_us(9'000);
  auto again = capturer.capture_current();
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ((*again)->frame.buffer.get(), (*made)->frame.buffer.get());
  // The frame keeps the time its picture was made, 500, while the outer stamp is the time of this
  // hand-out, 9,000.
  EXPECT_EQ((*again)->frame.captured_us, 500u);
  EXPECT_EQ((*again)->captured_us, 9'000u);
  EXPECT_EQ(capturer.pattern().frame(), 0u);
}

// The pointer goes round twice in 3.6 s, then rests off the picture's right edge.
TEST_F(TestPatternTest, ThePointerIsDrawnWhereTheClockPutsIt) {
  const auto black = macsim::Colour{0, 0, 0}, white = macsim::Colour{255, 255, 255};
  // 900,000 us is half a turn: (960 - 324, 540). The arrow is doubled on a
  // 1080-line picture: its tip's outline, its inside further down.
  clock_.set_us(4'000'000 + 900'000);
  TestPatternCapturer capturer(TestPattern(1920, 1080), clock_.clock(), TestPointer(1920, 1080));
  auto circling = capturer.capture(0ms);
  ASSERT_TRUE(circling.ok() && circling->has_value());
  CVPixelBufferRef b = (*circling)->frame.buffer.get();
  TestPattern plain(1920, 1080);
  const auto plain_at = [&](std::size_t x, std::size_t y) {
    // The pattern's rows follow one another without padding, so 1920 serves as the row length
    // here, unlike in a pixel buffer.
    const std::uint8_t* p = plain.pixels().data() + (y * 1920 + x) * 4;
    return macsim::Colour{p[0], p[1], p[2]};
  };
  // The tip is black at (636, 540), while the pixels one to the left and one above still show the
  // pattern. Together they pin the tip to that exact pixel.
  EXPECT_EQ(testing::pixel_at(b, 636, 540), black);
  EXPECT_EQ(testing::pixel_at(b, 638, 546), white);
  EXPECT_EQ(testing::pixel_at(b, 635, 540), plain_at(635, 540));
  EXPECT_EQ(testing::pixel_at(b, 636, 539), plain_at(636, 539));

  // capture_current draws the same frame again with the pointer moved on,
  // and the old pointer gone; at 3,700,000 us it rests at (1936, 540).
  clock_.set_us(3'700'000);
  auto resting = capturer.capture_current();
  ASSERT_TRUE(resting.ok() && resting->has_value());
  EXPECT_NE((*resting)->frame.buffer.get(), b);
  // At x = 1936 the pointer starts 16 pixels beyond the last column's edge, so the whole picture
  // must equal the plain one. A leftover of the old pointer or a pattern moved on by a frame would
  // both show here.
  EXPECT_EQ(rows_of((*resting)->frame.buffer.get()), pixels_of(plain));
}

TEST_F(TestPatternTest, BufferFailuresEndTheCapture) {
  struct Case {
    const char* name;
    std::function<void(macsim::PixelBufferControl&)> control;
    std::string text;
  };
  const Case cases[] = {
      {"creation", [](auto& p) { p.create_error = kCVReturnAllocationFailed; },
       "capture failed: test pattern: CVPixelBufferCreate failed: CVReturn -6662"},
      {"lock", [](auto& p) { p.lock_error = kCVReturnError; },
       "capture failed: test pattern: CVPixelBufferLockBaseAddress failed: CVReturn -6660"},
      {"unlock", [](auto& p) { p.unlock_error = kCVReturnInvalidArgument; },
       "capture failed: test pattern: CVPixelBufferUnlockBaseAddress failed: CVReturn -6661"},
      {"short rows", [](auto& p) { p.short_rows = true; },
       "capture failed: test pattern: the pixel buffer has no usable memory"},
      {"short rows win over a failed unlock",
       [](auto& p) {
         // Two failures at once: the expected text is that of the first one met, and the later
         // unlock error does not replace it.
         p.short_rows = true;
         p.unlock_error = kCVReturnError;
       },
       "capture failed: test pattern: the pixel buffer has no usable memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    change([&](macsim::Control& m) { c.control(m.pixel_buffers); });
    TestPatternCapturer capturer(TestPattern(64, 48), clock_.clock(), std::nullopt);
    auto got = capturer.capture(0ms);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.text);
    // The capturer and the failed result are still alive here, so this also shows that neither
    // holds on to a buffer after a failure.
    restart_mac();  // nothing made before the failure is left
  }
}

}  // namespace
}  // namespace macos_host::apple::test_pattern
