// H.264 through libx264.

#include <stdint.h>  // before x264.h, which needs it

extern "C" {
#include <x264.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

#include "macsim/detail/encoders.hpp"

namespace macsim::detail {
namespace {

constexpr int kThreads = 4;

// x264's ultrafast preset turns CABAC and the 8x8 transform off, which makes
// the stream signal Baseline whatever profile was asked for; superfast is the
// fastest that keeps High.
const char* preset_for(const EncoderSettings& s) { return s.speed_over_quality ? "superfast" : "veryfast"; }

// The rates go to libx264 per frame of its frame rate: `scale` is that rate
// over the rate the frames come at, so that a second of them gets its bits.
void apply_rate(x264_param_t& p, const EncoderSettings& s, double scale) {
  const RateShape r = rate_shape(s);
  const auto scaled = [&](int kbps) { return kbps ? std::max(1, static_cast<int>(std::lround(kbps * scale))) : 0; };
  if (r.bitrate_kbps) {
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = scaled(r.bitrate_kbps);
  }
  p.rc.i_vbv_max_bitrate = scaled(r.vbv_max_kbps);
  p.rc.i_vbv_buffer_size = r.vbv_buffer_kbit;
}

// Beyond a twentieth away from the frame rate in force, the rates follow.
constexpr double kRateTolerance = 0.05;

class X264 final : public Engine {
 public:
  X264(x264_t* encoder, const EncoderSettings& settings, double frame_rate)
      : encoder_(encoder),
        width_(settings.width),
        height_(settings.height),
        settings_(settings),
        opened_rate_(frame_rate),
        frames_(frame_rate, kRateTolerance) {}
  ~X264() override { x264_encoder_close(encoder_); }

  std::vector<std::vector<std::uint8_t>> parameter_sets() override {
    x264_nal_t* nals = nullptr;
    int count = 0;
    std::vector<std::vector<std::uint8_t>> out;
    if (x264_encoder_headers(encoder_, &nals, &count) < 0) return out;
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;  // the version SEI stays out
      // Without Annex B each payload starts with its 4-byte length.
      out.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    }
    return out;
  }

  bool reconfigure(const EncoderSettings& s) override {
    settings_ = s;
    return apply();
  }

  std::optional<EngineOutput> encode(const Picture& in, std::int64_t pts, bool idr, std::string& error) override {
    const std::optional<double> followed = frames_.follow(pts);
    if (followed) apply();
    std::optional<EngineOutput> out = encode_picture(in, pts, idr, error);
    if (out) out->frame_rate = followed;
    return out;
  }

 private:
  bool apply() {
    x264_param_t p;
    x264_encoder_parameters(encoder_, &p);
    apply_rate(p, settings_, opened_rate_ / frames_.current());
    return x264_encoder_reconfig(encoder_, &p) == 0;
  }

  std::optional<EngineOutput> encode_picture(const Picture& in, std::int64_t pts, bool idr, std::string& error) {
    x264_picture_t pic;
    x264_picture_init(&pic);
    if (in.format == PictureFormat::kBgra) {
      // x264 takes 4:2:0 only: BGRA goes through BT.709 video range first.
      const Picture i420 = i420_in(i420_, width_, height_);
      if (!converter_.convert(in, i420, true)) {
        error = "the picture could not be converted";
        return std::nullopt;
      }
      return encode_picture(i420, pts, idr, error);
    }
    const bool nv12 = in.format == PictureFormat::kNv12;
    pic.img.i_csp = nv12 ? X264_CSP_NV12 : X264_CSP_I420;
    pic.img.i_plane = nv12 ? 2 : 3;
    for (int i = 0; i < pic.img.i_plane; ++i) {
      pic.img.plane[i] = in.planes[i];
      pic.img.i_stride[i] = in.strides[i];
    }
    pic.i_pts = pts;
    pic.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &pic, &out);
    if (size < 0) {
      error = "x264_encoder_encode failed";
      return std::nullopt;
    }
    EngineOutput frame;
    frame.pts = out.i_pts;
    frame.keyframe = out.b_keyframe != 0;
    // The payloads of one call lie back to back.
    if (size > 0) frame.sample.assign(nals[0].p_payload, nals[0].p_payload + size);
    return frame;
  }

  x264_t* encoder_;
  int width_, height_;
  EncoderSettings settings_;  // the rates asked for
  double opened_rate_;        // the frame rate libx264 budgets by
  FrameRate frames_;
  Converter converter_;
  std::vector<std::uint8_t> i420_;
};

}  // namespace

std::unique_ptr<Engine> open_x264(const EncoderSettings& s, std::string& error) {
  x264_param_t p;
  if (x264_param_default_preset(&p, preset_for(s), s.realtime ? "zerolatency" : nullptr) < 0) {
    error = "x264 has no such preset";
    return nullptr;
  }
  p.i_log_level = X264_LOG_NONE;
  p.i_width = s.width;
  p.i_height = s.height;
  p.i_csp = X264_CSP_I420;
  p.i_threads = kThreads;
  // Frames never wait for later ones: no B-frames, whatever reordering allows.
  p.i_bframe = 0;
  p.i_keyint_max = s.keyint_max ? static_cast<int>(std::min<std::int64_t>(*s.keyint_max, X264_KEYINT_MAX_INFINITE))
                                : X264_KEYINT_MAX_INFINITE;
  p.i_keyint_min = X264_KEYINT_MIN_AUTO;
  p.i_scenecut_threshold = 0;
  p.b_open_gop = 0;
  p.b_annexb = 0;
  p.b_repeat_headers = 0;
  // Time stamps as libx264 takes them without a frame's delay: by its frame
  // rate (the encoder follows the rate the frames come at through its rates).
  p.b_vfr_input = 0;
  if (s.fps && *s.fps > 0) {
    p.i_fps_num = static_cast<std::uint32_t>(std::lround(*s.fps * 1000));
    p.i_fps_den = 1000;
  }
  const double frame_rate = static_cast<double>(p.i_fps_num) / p.i_fps_den;
  apply_rate(p, s, 1);
  p.vui.b_fullrange = 0;
  if (s.bt709_primaries) p.vui.i_colorprim = 1;
  if (s.bt709_transfer) p.vui.i_transfer = 1;
  if (s.bt709_matrix) p.vui.i_colmatrix = 1;
  if (!s.profile.empty() && x264_param_apply_profile(&p, s.profile.c_str()) < 0) {
    error = "x264 refused the profile " + s.profile;
    return nullptr;
  }
  x264_t* encoder = x264_encoder_open(&p);
  if (!encoder) {
    error = "x264_encoder_open refused the settings";
    return nullptr;
  }
  return std::make_unique<X264>(encoder, s, frame_rate);
}

}  // namespace macsim::detail
