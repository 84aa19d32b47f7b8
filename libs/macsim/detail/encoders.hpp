#pragma once
// The software encoders behind the stand-in's compression sessions: libx264
// and libx265 set up as a low-latency hardware encoder behaves. An Engine is
// used by one thread at a time (the session's), except that it is opened and
// closed by whoever opens and invalidates the session.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "macsim/detail/convert.hpp"

namespace macsim::detail {

struct EncoderSettings {
  bool hevc = false;
  int width = 0, height = 0;
  bool realtime = false;
  bool speed_over_quality = false;
  std::string profile;                      // "high", "main", or empty for the encoder's own
  std::optional<std::int64_t> bitrate_bps;  // average; none: constant quality
  std::optional<std::pair<std::int64_t, double>> limit;  // at most this many bytes in so many seconds
  std::optional<std::int64_t> keyint_max;   // none: an IDR only when forced
  std::optional<double> fps;
  bool bt709_primaries = false, bt709_transfer = false, bt709_matrix = false;
};

// How the rate properties drive a library's rate control: an average of A
// and at most N bytes in any T seconds become a VBV of rate A and a buffer of
// N - A x T (so that no window of T seconds holds more than N), and the
// average rate equals the VBV rate, which both libraries let a running
// encoder change (an ABR rate above it, they keep). A ceiling at or below the
// average caps both at N / T; a ceiling alone caps a constant-quality stream.
struct RateShape {
  int bitrate_kbps = 0;  // 0: constant quality
  int vbv_max_kbps = 0;  // 0: no VBV
  int vbv_buffer_kbit = 0;
};
RateShape rate_shape(const EncoderSettings& settings);

// The rate frames come at, from their time stamps in microseconds, over the
// last 16 intervals (1 to 1000 a second); the rate in force changes to it
// once it differs by more than `tolerance` (a fraction). The libraries budget each frame a
// second's bits over their frame rate, whatever the time stamps say (libx264
// takes time stamps only with a frame's delay), so the engines follow this.
class FrameRate {
 public:
  static constexpr std::size_t kWindow = 16;
  FrameRate(double expected, double tolerance) : current_(expected), tolerance_(tolerance) {}
  // The new rate in force after a frame at `pts_us`, if it changed.
  std::optional<double> follow(std::int64_t pts_us);
  double current() const { return current_; }

 private:
  std::deque<std::int64_t> stamps_;
  double current_;
  double tolerance_;
};

struct EngineOutput {
  std::vector<std::uint8_t> sample;  // NAL units behind 4-byte lengths
  bool keyframe = false;
  std::int64_t pts = 0;  // as given to encode
  // Why the library began anew before this frame, whose first frame is a
  // keyframe nobody asked for ("rate change", "frame rate"); empty if it did not.
  std::string unrequested_keyframe;
  // The frame rate the engine budgets for from this frame on, when it changed.
  std::optional<double> frame_rate;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // The sets the stream needs out of band, as bare NAL units, in order
  // (H.264 SPS, PPS; HEVC VPS, SPS, PPS).
  virtual std::vector<std::vector<std::uint8_t>> parameter_sets() = 0;
  // New average rate and ceiling for the frames from now on.
  virtual bool reconfigure(const EncoderSettings& settings) = 0;
  // One picture in (NV12, I420 or BGRA, of the engine's size) at `pts`
  // microseconds, growing from frame to frame at whatever rate the frames
  // come: the rate holds per second of them. The frame that came out, if one
  // did; an error text when the encoder failed.
  virtual std::optional<EngineOutput> encode(const Picture& picture, std::int64_t pts, bool idr,
                                             std::string& error) = 0;
};

// Null with the reason in `error` when the library refuses the settings.
std::unique_ptr<Engine> open_x264(const EncoderSettings& settings, std::string& error);
std::unique_ptr<Engine> open_x265(const EncoderSettings& settings, std::string& error);

}  // namespace macsim::detail
