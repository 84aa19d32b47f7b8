#pragma once
// H.264 and HEVC on the Mac's hardware encoder through a VideoToolbox
// compression session tuned for latency: real time, no frame reordering,
// keyframes only when asked for, a ceiling of 1.5 times the average bitrate
// over one second, speed over quality, low-latency rate control for H.264
// where the Mac has it.
//
// The pipeline thread submits frames and polls for encoded access units;
// VideoToolbox delivers its output on a thread of its own to the output
// callback, which turns each sample into an Annex B access unit and queues it
// (at most 8; the oldest goes, and the next frame becomes a keyframe, when
// the pipeline falls behind). The queue's state machine also notices an
// encoder that makes no progress and keeps the first failure. Both threads
// meet in Shared, under its mutex; the encoding call itself is made outside
// it, so the callback may run before submit returns.
//
// open writes "encoder: ..." lines with the properties the session accepted
// and refused; a forced keyframe that comes out as a delta frame is counted
// and written; a forced frame that is dropped or fails passes its keyframe
// on to the next frame.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "host_core/pipeline.hpp"
#include "macos_host/apple/capture.hpp"
#include "macos_host/apple/ffi.hpp"
#include "macos_host/encoder_state.hpp"
#include "macsim/video_toolbox.hpp"
#include "protocol/protocol.hpp"
#include "transport/clock.hpp"

namespace macos_host::apple::encoder {

using capture::PixelFrame;
using host_core::pipeline::EncodedFrame;
using host_core::pipeline::PipelineError;

struct EncoderSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate_millihertz = 60'000;
  std::uint32_t bitrate_kbps = 0;  // follows set_bitrate
  protocol::Codec codec = protocol::Codec::H264;
};

// What the output side keeps under Shared's mutex.
struct Inner {
  encoder_state::EncoderState state;
  std::deque<std::uint64_t> forced;  // capture times of forced frames not yet seen, oldest first
  std::uint64_t forced_missed = 0;   // forced keyframes that came out as delta frames
};

struct Shared {
  explicit Shared(protocol::Codec c, transport::clock::MonotonicClock clk) : codec(c), clock(std::move(clk)) {}
  std::mutex mutex;
  std::condition_variable changed;
  Inner inner;  // guarded by mutex
  const protocol::Codec codec;
  const transport::clock::MonotonicClock clock;  // the instants of the stall rule
};

// The counters the session host reports, read under the mutex.
struct Counts {
  std::size_t pending = 0;
  std::uint64_t forced_missed = 0;
  std::uint64_t dropped = 0;
  std::uint64_t discarded = 0;
};

// VideoToolbox's output callback: one frame's outcome into `shared` (the
// session's output reference); the frame reference is its capture time.
void output_callback(void* shared, void* frame_reference, OSStatus status, VTEncodeInfoFlags flags,
                     CMSampleBufferRef sample);

class VtEncoder final : public host_core::pipeline::Encoder<PixelFrame> {
 public:
  // A ready encoder, or why there is none. `clock` times the stall rule (the
  // session's clock).
  static base::Result<std::unique_ptr<VtEncoder>, std::string> open(
      const EncoderSettings& settings, transport::clock::MonotonicClock clock = {});

  VtEncoder(const VtEncoder&) = delete;
  VtEncoder& operator=(const VtEncoder&) = delete;
  // Invalidates and lets go of the session, then empties the queue; the
  // callback's state outlives the session, so a late callback is harmless.
  ~VtEncoder() override;

  base::Result<void, PipelineError> submit(const PixelFrame& frame, std::uint64_t capture_us,
                                           bool force_keyframe) override;
  base::Result<std::optional<EncodedFrame>, PipelineError> poll_output(std::chrono::microseconds timeout) override;
  base::Result<void, PipelineError> set_bitrate(std::uint32_t kbps) override;
  std::size_t frames_in_flight() const override;

  // None while the encoder runs, else its failure text.
  std::optional<std::string> failure() const;
  Counts counts() const;

  // The encoder's identifier, else "VideoToolbox h264" or "... hevc".
  const std::string& name() const { return name_; }
  bool low_latency() const { return low_latency_; }
  const EncoderSettings& settings() const { return settings_; }

 private:
  VtEncoder(const EncoderSettings& settings, std::shared_ptr<Shared> shared);

  std::optional<std::int64_t> last_pts_;
  std::string name_;
  ffi::Owned<VTCompressionSessionRef> session_;
  std::shared_ptr<Shared> shared_;
  ffi::Owned<CFDictionaryRef> force_keyframe_options_;
  EncoderSettings settings_;
  bool low_latency_ = false;
};

// Opens and closes an encoder at the size fitted into the hardware's limits
// (4096 x 2304, or 2304 x 4096 for a portrait size; even sides): its
// description ("sim.x264", with ", without low-latency rate control" when it
// runs without), or the reason it failed.
base::Result<std::string, std::string> probe_codec(protocol::Codec codec, std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t bitrate_kbps);
// The size probe_codec opens at.
std::pair<std::uint32_t, std::uint32_t> probe_size(std::uint32_t width, std::uint32_t height);

}  // namespace macos_host::apple::encoder
