#pragma once
// The core's moving test picture as a capture source: each frame copied into
// a new IOSurface-backed BGRA pixel buffer the encoder takes, with the test
// pointer drawn into it while the pointer is not sent apart. Frames are
// handed out in the screen capturer's form (a new one at once, whatever the
// time limit), so the pipeline and the encoder cannot tell them apart.
//
// Used on the pipeline's thread only.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "host_core/pipeline.hpp"
#include "host_core/test_pattern.hpp"
#include "host_core/test_pointer.hpp"
#include "macos_host/apple/capture.hpp"
#include "transport/clock.hpp"

namespace macos_host::apple::test_pattern {

using capture::Captured;
using capture::PixelFrame;
using host_core::pipeline::PipelineError;

class TestPatternCapturer final : public host_core::pipeline::Capturer<PixelFrame> {
 public:
  // `pointer`: drawn into the picture (the cursor is not forwarded); none
  // when the device draws it.
  TestPatternCapturer(host_core::test_pattern::TestPattern pattern, transport::clock::MonotonicClock clock,
                      std::optional<host_core::test_pointer::TestPointer> pointer);

  // Draws the pointer, copies the picture into a new buffer and hands it out.
  base::Result<Captured, PipelineError> hand_out();

  // The next picture (the pattern moves on once a frame was handed out), at once.
  base::Result<std::optional<Captured>, PipelineError> capture(std::chrono::microseconds timeout) override;
  // The same buffer again without a pointer; with one, the current picture
  // redrawn with the pointer where it is now.
  base::Result<std::optional<Captured>, PipelineError> capture_current() override;
  // Never asked of this source; nothing to restart.
  base::Result<void, PipelineError> reinitialize() override { return base::ok; }

  const host_core::test_pattern::TestPattern& pattern() const { return pattern_; }

 private:
  base::Result<ffi::Owned<CVPixelBufferRef>, std::string> make_buffer() const;

  host_core::test_pattern::TestPattern pattern_;
  transport::clock::MonotonicClock clock_;
  std::optional<host_core::test_pointer::TestPointer> pointer_;
  std::optional<PixelFrame> last_;  // the buffer handed out last, with its time
};

}  // namespace macos_host::apple::test_pattern
