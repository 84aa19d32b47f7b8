#include "macsim/core_video.hpp"

#include <gtest/gtest.h>

#include "macsim/control.hpp"
#include "macsim/testing/main_thread.hpp"

namespace macsim {
namespace {

class CoreVideoTest : public ::testing::Test {
 protected:
  void SetUp() override { control().reset(); }
  void TearDown() override { EXPECT_EQ(testing::leftovers(), ""); }
};

TEST_F(CoreVideoTest, PlanesArePaddedTo64BytesARow) {
  struct Case {
    OSType format;
    std::size_t width, height;
    std::size_t planes;
    std::size_t rows[2];  // bytes per row of each plane
    std::size_t plane_height[2];
  };
  const Case cases[] = {
      {kCVPixelFormatType_32BGRA, 1366, 768, 0, {5504, 0}, {768, 0}},
      {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 1366, 1025, 2, {1408, 1408}, {1025, 513}},
      {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 64, 2, 2, {64, 64}, {2, 1}},
  };
  for (const Case& c : cases) {
    CVPixelBufferRef b = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, c.width, c.height, c.format, nullptr, &b), kCVReturnSuccess);
    EXPECT_EQ(CFGetTypeID(b), CVPixelBufferGetTypeID());
    EXPECT_EQ(CVPixelBufferGetPlaneCount(b), c.planes);
    EXPECT_EQ(CVPixelBufferIsPlanar(b), c.planes > 0);
    if (c.planes == 0) {
      EXPECT_EQ(CVPixelBufferGetBytesPerRow(b), c.rows[0]);
      EXPECT_EQ(CVPixelBufferGetDataSize(b), c.rows[0] * c.height);
    }
    for (std::size_t p = 0; p < c.planes; ++p) {
      EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(b, p), c.rows[p]);
      EXPECT_EQ(CVPixelBufferGetHeightOfPlane(b, p), c.plane_height[p]);
    }
    CVPixelBufferRelease(b);
  }
  CVPixelBufferRef none = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 64, 64, 0x79343230 /* 'y420' */, nullptr, &none), kCVReturnInvalidPixelFormat);
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 0, 64, kCVPixelFormatType_32BGRA, nullptr, &none), kCVReturnInvalidSize);
  EXPECT_EQ(none, nullptr);
}

// Memory is reachable while locked; locks are counted and an unlock without
// one is an error.
TEST_F(CoreVideoTest, LocksAreCounted) {
  CVPixelBufferRef b = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(nullptr, 32, 32, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &b), 0);
  EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(b, 0), nullptr);
  ASSERT_EQ(CVPixelBufferLockBaseAddress(b, 0), kCVReturnSuccess);
  ASSERT_EQ(CVPixelBufferLockBaseAddress(b, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  auto* luma = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(b, 0));
  auto* chroma = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(b, 1));
  ASSERT_TRUE(luma && chroma);
  EXPECT_EQ(chroma - luma, 64 * 32);
  EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(b, 2), nullptr);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(b, 0), kCVReturnSuccess);
  EXPECT_NE(CVPixelBufferGetBaseAddress(b), nullptr);  // one lock left
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(b, 0), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(b), nullptr);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(b, 0), kCVReturnError);
  CVPixelBufferRelease(b);
}

TEST_F(CoreVideoTest, ControlsFailOrShortenBuffers) {
  control().change([](Control& c) { c.pixel_buffers.short_rows = true; });
  CVPixelBufferRef b = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(nullptr, 100, 10, kCVPixelFormatType_32BGRA, nullptr, &b), 0);
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(b), 396u);  // short of 100 x 4
  control().change([](Control& c) {
    c.pixel_buffers.lock_error = kCVReturnError;
    c.pixel_buffers.unlock_error = kCVReturnInvalidArgument;
  });
  EXPECT_EQ(CVPixelBufferLockBaseAddress(b, 0), kCVReturnError);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(b), nullptr);
  control().change([](Control& c) { c.pixel_buffers.lock_error.reset(); });
  ASSERT_EQ(CVPixelBufferLockBaseAddress(b, 0), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(b, 0), kCVReturnInvalidArgument);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(b), nullptr);  // given up all the same
  CVPixelBufferRelease(b);
  control().change([](Control& c) { c.pixel_buffers.create_error = kCVReturnAllocationFailed; });
  CVPixelBufferRef refused = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 8, 8, kCVPixelFormatType_32BGRA, nullptr, &refused), kCVReturnAllocationFailed);
  EXPECT_EQ(refused, nullptr);
}

}  // namespace
}  // namespace macsim
