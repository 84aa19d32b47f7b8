#pragma once
// Capturing one display with ScreenCaptureKit for the pipeline. The stream
// delivers its frames on a serial queue of the capturer's own into an
// observer (the run-time class SidewellStreamObserver, made once per
// process), which keeps only the newest complete frame in a FrameSlot; the
// pipeline thread takes it from there. A stream ScreenCaptureKit stops is
// reported to the pipeline, which asks for a restart.
//
// A ScreenCapturer is used by one thread at a time (the pipeline's); the
// observer runs on the capture queue; they meet only in the slot. Frames are
// handed on without copying their pixels. Lines: "capture: stream lost ({})",
// "capture: restart failed ({}); retrying", "capture: stream restarted" and
// "capture: {}" (a stop that did not finish).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "host_core/pipeline.hpp"
#include "macos_host/apple/ffi.hpp"
#include "macos_host/frame_slot.hpp"
#include "macos_host/stream_error.hpp"
#include "macsim/core_video.hpp"
#include "transport/clock.hpp"

namespace macos_host::apple::capture {

using host_core::pipeline::PipelineError;
using stream_error::StreamFailure;

// One captured picture: bi-planar 4:2:0 video-range YCbCr from the screen,
// or BGRA from the test pattern.
struct PixelFrame {
  ffi::Owned<CVPixelBufferRef> buffer;
  std::uint64_t captured_us = 0;  // when it was received, on the session's clock

  PixelFrame() = default;
  PixelFrame(ffi::Owned<CVPixelBufferRef> b, std::uint64_t us) : buffer(std::move(b)), captured_us(us) {}
  // A copy is another reference to the same buffer.
  PixelFrame(const PixelFrame& other) : buffer(other.buffer.share()), captured_us(other.captured_us) {}
  PixelFrame& operator=(const PixelFrame& other) {
    if (this != &other) {
      buffer = other.buffer.share();
      captured_us = other.captured_us;
    }
    return *this;
  }
  PixelFrame(PixelFrame&&) noexcept = default;
  PixelFrame& operator=(PixelFrame&&) noexcept = default;
};

using Captured = host_core::pipeline::Captured<PixelFrame>;
using FrameSlot = frame_slot::FrameSlot<PixelFrame>;

inline constexpr char kObserverClass[] = "SidewellStreamObserver";
inline constexpr char kQueueLabel[] = "com.farrowgate.sidewell.capture";

// How long the capturer waits, on the Mac's clock; tests shorten them.
struct Waits {
  std::chrono::nanoseconds completion = std::chrono::seconds(5);  // a start or a stop
  std::chrono::nanoseconds restart_pause = std::chrono::milliseconds(250);
};

// PermissionWithdrawn and Ended end the session (Capture, with text);
// Interrupted writes "capture: stream lost ({})" and is CaptureLost, which the
// pipeline answers with a restart.
PipelineError pipeline_error(const StreamFailure& failure);

class ScreenCapturer final : public host_core::pipeline::Capturer<PixelFrame> {
 public:
  // A capturer with a running stream of the display, or the failure of the
  // first attempt. `hide_cursor`: the cursor is left out of the pictures.
  static base::Result<std::unique_ptr<ScreenCapturer>, StreamFailure> start(
      std::uint32_t display_id, std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate_millihertz,
      bool hide_cursor, transport::clock::MonotonicClock clock, Waits waits = {});

  ScreenCapturer(const ScreenCapturer&) = delete;
  ScreenCapturer& operator=(const ScreenCapturer&) = delete;
  // Closes the stream and releases the queue.
  ~ScreenCapturer() override;

  base::Result<std::optional<Captured>, PipelineError> capture(std::chrono::microseconds timeout) override;
  base::Result<std::optional<Captured>, PipelineError> capture_current() override;
  // Replaces the stream; success also after an Interrupted failure, then
  // without a stream (the next capture answers CaptureLost).
  base::Result<void, PipelineError> reinitialize() override;

  // The replaced-frame counts of the streams closed so far.
  std::uint64_t replaced_total() const { return replaced_total_; }
  // That, plus the running stream's: frames replaced before encoding.
  std::uint64_t frames_replaced() const;
  bool has_stream() const { return active_.has_value(); }

 private:
  struct ActiveStream {
    ffi::Object stream;
    ffi::Object observer;
    std::shared_ptr<FrameSlot> slot;
  };

  ScreenCapturer(std::uint32_t display_id, std::uint32_t width, std::uint32_t height,
                 std::uint32_t frame_rate_millihertz, bool hide_cursor, transport::clock::MonotonicClock clock,
                 Waits waits);

  // On a failure after the output was added, the stream is shut before it is let go.
  base::Result<void, StreamFailure> open_stream();
  void close_stream();
  // Stops the stream (at most the completion wait), takes the observer off
  // it and lets the capture queue run dry.
  void shut(id stream, id observer);
  Captured hand_out(PixelFrame frame, bool fresh) const;

  transport::clock::MonotonicClock clock_;
  dispatch_queue_t queue_;
  std::optional<ActiveStream> active_;
  std::uint64_t replaced_total_ = 0;
  std::uint32_t display_id_;
  std::uint32_t width_, height_;
  std::uint32_t frame_rate_millihertz_;
  bool hide_cursor_;
  Waits waits_;
};

}  // namespace macos_host::apple::capture
