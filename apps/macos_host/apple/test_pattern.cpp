/*
 * Produces frames from a computed picture instead of a screen capture, with a circling pointer
 * drawn in if one is given. capture() moves the pattern on a step, while capture_current() gives
 * the present picture again. Both go through hand_out(), which draws the pointer, copies the
 * pixels into a new buffer and keeps the frame in last_. Whether last_ is set decides if there is
 * anything to advance or repeat, so the first frame shows the pattern as it was handed in.
 */
#include "macos_host/apple/test_pattern.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "macsim/core_video.hpp"

namespace macos_host::apple::test_pattern {
namespace {

std::string cv_failed(const char* what, CVReturn code) {
  return fmt::format("test pattern: {} failed: CVReturn {}", what, code);
}

// The pointer's area as the circle rule takes it: a width from 2^31 on is
// taken as 2^31 - 17, so that the resting place 16 pixels to the right still
// fits a signed 32-bit position.
std::pair<std::uint32_t, std::uint32_t> pointer_area(std::uint32_t width, std::uint32_t height) {
  // 2147483631 + 16 = 2147483647, the largest signed 32-bit value. Nothing is added to the height,
  // so it is cut at that value itself.
  return {width >= 2147483648u ? 2147483631u : width, std::min<std::uint32_t>(height, 2147483647u)};
}

}  // namespace

TestPatternCapturer::TestPatternCapturer(host_core::test_pattern::TestPattern pattern,
                                         transport::clock::MonotonicClock clock,
                                         std::optional<host_core::test_pointer::TestPointer> pointer)
    : pattern_(std::move(pattern)), clock_(std::move(clock)), pointer_(std::move(pointer)) {}

base::Result<ffi::Owned<CVPixelBufferRef>, std::string> TestPatternCapturer::make_buffer() const {
  const std::size_t width = pattern_.width(), height = pattern_.height();
  auto empty = ffi::dictionary({});
  // An empty dictionary is enough to ask Core Video for IOSurface backing with default properties.
  auto attributes = ffi::dictionary({{kCVPixelBufferIOSurfacePropertiesKey, empty.get()}});
  CVPixelBufferRef made = nullptr;
  const CVReturn created = CVPixelBufferCreate(kCFAllocatorDefault, width, height, kCVPixelFormatType_32BGRA,
                                               attributes.get(), &made);
  // Adopted before the status is checked, so each return below releases whatever was made.
  auto buffer = ffi::Owned<CVPixelBufferRef>::adopt(made);
  if (created != kCVReturnSuccess) return base::Err{cv_failed("CVPixelBufferCreate", created)};
  if (!buffer) return base::Err{std::string("test pattern: CVPixelBufferCreate returned nothing")};

  if (const CVReturn locked = CVPixelBufferLockBaseAddress(buffer.get(), 0); locked != kCVReturnSuccess)
    return base::Err{cv_failed("CVPixelBufferLockBaseAddress", locked)};
  // Held back instead of returned, so the unlock below still runs.
  std::optional<std::string> failure;
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer.get()));
  const std::size_t stride = CVPixelBufferGetBytesPerRow(buffer.get());
  const std::size_t row = width * 4;
  if (!base || stride < row) {
    failure = "test pattern: the pixel buffer has no usable memory";
  } else {
    const auto pixels = pattern_.pixels();
    // A picture with too few bytes fills fewer rows instead of being read past its end.
    const std::size_t rows = std::min(height, pixels.size() / row);  // whole rows only
    if (stride == row) {
      std::memcpy(base, pixels.data(), rows * row);  // unpadded rows: one copy
    } else {
      // Rows in the buffer may be padded. With 4088 bytes of pixels and a stride of 4096, row 2
      // goes to byte 8192 but comes from byte 8176.
      for (std::size_t y = 0; y < rows; ++y) std::memcpy(base + y * stride, pixels.data() + y * row, row);
    }
  }
  const CVReturn unlocked = CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
  if (failure) return base::Err{std::move(*failure)};
  if (unlocked != kCVReturnSuccess) return base::Err{cv_failed("CVPixelBufferUnlockBaseAddress", unlocked)};
  return buffer;
}

base::Result<Captured, PipelineError> TestPatternCapturer::hand_out() {
  if (pointer_) {
    const auto [w, h] = pointer_area(pointer_->desktop_width(), pointer_->desktop_height());
    const auto [x, y] = host_core::test_pointer::circle_position(clock_.now_us(), w, h);
    // Drawn into the pattern's own pixels, so it stays there after the copy; capture_current() has
    // to render the picture again to get rid of it.
    pattern_.draw_pointer(*pointer_->image(), x, y);
  }
  auto buffer = make_buffer();
  if (!buffer) return base::Err{PipelineError::capture(std::move(buffer).error())};
  // Read after the copy and used for both the frame and captured_us, so the two agree.
  const std::uint64_t now = clock_.now_us();
  last_ = PixelFrame(std::move(*buffer), now);
  Captured out;
  out.frame = *last_;
  out.captured_us = now;
  return out;
}

base::Result<std::optional<Captured>, PipelineError> TestPatternCapturer::capture(std::chrono::microseconds) {
  // Skipped on the first call, or the opening picture would be lost. The timeout is ignored, as a
  // frame can be made at once.
  if (last_) pattern_.advance();
  auto frame = hand_out();
  if (!frame) return base::Err{std::move(frame).error()};
  return std::optional<Captured>(std::move(*frame));
}

base::Result<std::optional<Captured>, PipelineError> TestPatternCapturer::capture_current() {
  // Without a pointer the picture has not changed, so the kept frame goes out again with a new
  // capture time and no copying.
  if (last_ && !pointer_) {
    Captured again;
    again.frame = *last_;
    again.captured_us = clock_.now_us();
    return std::optional<Captured>(std::move(again));
  }
  // The picture again without the old pointer, before it is drawn anew.
  if (last_) pattern_.render(pattern_.frame());
  auto frame = hand_out();
  if (!frame) return base::Err{std::move(frame).error()};
  return std::optional<Captured>(std::move(*frame));
}

}  // namespace macos_host::apple::test_pattern
