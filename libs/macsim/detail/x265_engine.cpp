// HEVC through libx265.

extern "C" {
#include <x265.h>
}

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "macsim/detail/encoders.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MACSIM_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MACSIM_LEAK_CHECKED 1
#endif

#if defined(MACSIM_LEAK_CHECKED)
// libx265 3.5 keeps a parameter set and a few of its strings per encoder
// past x265_encoder_close; they are the library's to free, not ours.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}
#endif

namespace macsim::detail {
namespace {

constexpr int kNalVps = 32, kNalSps = 33, kNalPps = 34;
constexpr double kRateTolerance = 0.2;

void apply_rate(x265_param& p, const EncoderSettings& s) {
  const RateShape r = rate_shape(s);
  if (r.bitrate_kbps) {
    p.rc.rateControlMode = X265_RC_ABR;
    p.rc.bitrate = r.bitrate_kbps;
  }
  p.rc.vbvMaxBitrate = r.vbv_max_kbps;
  p.rc.vbvBufferSize = r.vbv_buffer_kbit;
}

struct ParamDelete {
  void operator()(x265_param* p) const { x265_param_free(p); }
};
using Param = std::unique_ptr<x265_param, ParamDelete>;

class X265 final : public Engine {
 public:
  X265(x265_encoder* encoder, Param param)
      : encoder_(encoder),
        param_(std::move(param)),
        frames_(static_cast<double>(param_->fpsNum) / param_->fpsDenom, kRateTolerance) {}
  ~X265() override { x265_encoder_close(encoder_); }

  std::vector<std::vector<std::uint8_t>> parameter_sets() override {
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    std::vector<std::vector<std::uint8_t>> out;
    if (x265_encoder_headers(encoder_, &nals, &count) < 0) return out;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto type = static_cast<int>(nals[i].type);
      if (type != kNalVps && type != kNalSps && type != kNalPps) continue;
      // Without Annex B each payload starts with its 4-byte length.
      out.emplace_back(nals[i].payload + 4, nals[i].payload + nals[i].sizeBytes);
    }
    return out;
  }

  // libx265 3.5 takes a new rate through x265_encoder_reconfig (ABR, VBV
  // or both, the level unchanged) and goes on spending at the old one; a new
  // encoder at the new rate is the one way to change it, and its first
  // frame is an IDR nobody asked for.
  bool reconfigure(const EncoderSettings& s) override {
    apply_rate(*param_, s);
    return begin_anew("rate change");
  }

  std::optional<EngineOutput> encode(const Picture& in, std::int64_t pts, bool idr, std::string& error) override {
    follow_frame_rate(pts);
    Picture i420 = i420_in(i420_, param_->sourceWidth, param_->sourceHeight);
    if (!converter_.convert(in, i420, true)) {
      error = "the picture could not be converted";
      return std::nullopt;
    }
    x265_picture pic;
    x265_picture_init(param_.get(), &pic);
    for (int i = 0; i < 3; ++i) {
      pic.planes[i] = i420.planes[i];
      pic.stride[i] = i420.strides[i];
    }
    pic.bitDepth = 8;
    pic.colorSpace = X265_CSP_I420;
    pic.pts = pts;
    pic.sliceType = idr ? X265_TYPE_IDR : X265_TYPE_AUTO;
    x265_picture out;
    x265_picture_init(param_.get(), &out);
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    const int got = x265_encoder_encode(encoder_, &nals, &count, &pic, &out);
    if (got < 0) {
      error = "x265_encoder_encode failed";
      return std::nullopt;
    }
    EngineOutput frame;
    if (got == 0 || count == 0) return frame;
    frame.unrequested_keyframe = std::exchange(began_anew_, std::string());
    frame.frame_rate = std::exchange(followed_, std::nullopt);
    frame.pts = out.pts;
    frame.keyframe = IS_X265_TYPE_I(out.sliceType);
    std::size_t size = 0;
    for (std::uint32_t i = 0; i < count; ++i) size += nals[i].sizeBytes;
    // The payloads of one call lie back to back.
    frame.sample.assign(nals[0].payload, nals[0].payload + size);
    return frame;
  }

 private:
  // The frame rate libx265 budgets by can only change with a new encoder,
  // whose first frame is a keyframe: only beyond a fifth away from it.
  void follow_frame_rate(std::int64_t pts) {
    const std::optional<double> rate = frames_.follow(pts);
    if (!rate) return;
    const std::uint32_t was_num = param_->fpsNum, was_denom = param_->fpsDenom;
    param_->fpsNum = static_cast<std::uint32_t>(std::lround(*rate * 1000));
    param_->fpsDenom = 1000;
    if (begin_anew("frame rate")) {
      followed_ = rate;
    } else {
      param_->fpsNum = was_num;
      param_->fpsDenom = was_denom;
    }
  }

  bool begin_anew(const char* why) {
    x265_encoder* fresh = x265_encoder_open(param_.get());
    if (!fresh) return false;
    x265_encoder_close(encoder_);
    encoder_ = fresh;
    began_anew_ = why;
    return true;
  }

  x265_encoder* encoder_;
  Param param_;
  Converter converter_;
  std::vector<std::uint8_t> i420_;
  FrameRate frames_;
  std::string began_anew_;           // why, until the new encoder's first frame is out
  std::optional<double> followed_;   // likewise, the frame rate it began at
};

}  // namespace

std::unique_ptr<Engine> open_x265(const EncoderSettings& s, std::string& error) {
  Param p(x265_param_alloc());
  if (!p) {
    error = "x265_param_alloc failed";
    return nullptr;
  }
  if (x265_param_default_preset(p.get(), s.speed_over_quality ? "ultrafast" : "superfast",
                                s.realtime ? "zerolatency" : nullptr) < 0) {
    error = "x265 has no such preset";
    return nullptr;
  }
  p->logLevel = X265_LOG_NONE;
  p->sourceWidth = s.width;
  p->sourceHeight = s.height;
  p->internalCsp = X265_CSP_I420;
  p->internalBitDepth = 8;
  p->frameNumThreads = 1;
  p->numaPools = "4";
  p->bframes = 0;
  p->keyframeMax = s.keyint_max ? static_cast<int>(std::min<std::int64_t>(*s.keyint_max, 1 << 30)) : -1;
  p->keyframeMin = 0;
  p->scenecutThreshold = 0;
  p->bOpenGOP = 0;
  p->bAnnexB = 0;
  p->bRepeatHeaders = 0;
  p->bEmitInfoSEI = 0;
  p->bEmitHRDSEI = 0;
  if (s.fps && *s.fps > 0) {
    p->fpsNum = static_cast<std::uint32_t>(std::lround(*s.fps * 1000));
    p->fpsDenom = 1000;
  }
  apply_rate(*p, s);
  p->vui.bEnableVideoSignalTypePresentFlag = 1;
  p->vui.videoFormat = 5;  // unspecified
  p->vui.bEnableVideoFullRangeFlag = 0;
  if (s.bt709_primaries || s.bt709_transfer || s.bt709_matrix) {
    p->vui.bEnableColorDescriptionPresentFlag = 1;
    p->vui.colorPrimaries = s.bt709_primaries ? 1 : 2;
    p->vui.transferCharacteristics = s.bt709_transfer ? 1 : 2;
    p->vui.matrixCoeffs = s.bt709_matrix ? 1 : 2;
  }
  if (!s.profile.empty() && x265_param_apply_profile(p.get(), s.profile.c_str()) < 0) {
    error = "x265 refused the profile " + s.profile;
    return nullptr;
  }
  x265_encoder* encoder = x265_encoder_open(p.get());
  if (!encoder) {
    error = "x265_encoder_open refused the settings";
    return nullptr;
  }
  return std::make_unique<X265>(encoder, std::move(p));
}

}  // namespace macsim::detail
