// HEVC through libx265.

extern "C" {
#include <x265.h>
}

#include <algorithm>
#include <cmath>

#include "macsim/detail/encoders.hpp"

namespace macsim::detail {
namespace {

constexpr int kNalVps = 32, kNalSps = 33, kNalPps = 34;

void apply_rate(x265_param& p, const EncoderSettings& s) {
  if (s.bitrate_bps) {
    p.rc.rateControlMode = X265_RC_ABR;
    p.rc.bitrate = static_cast<int>(std::max<std::int64_t>(*s.bitrate_bps / 1000, 1));
  }
  if (s.limit && s.limit->second > 0) {
    const double kbps = static_cast<double>(s.limit->first) * 8 / s.limit->second / 1000;
    p.rc.vbvMaxBitrate = static_cast<int>(std::max(1.0, std::floor(kbps)));
    p.rc.vbvBufferSize = static_cast<int>(std::max(1.0, std::floor(kbps * s.limit->second)));
  }
}

struct ParamDelete {
  void operator()(x265_param* p) const { x265_param_free(p); }
};
using Param = std::unique_ptr<x265_param, ParamDelete>;

class X265 final : public Engine {
 public:
  X265(x265_encoder* encoder, Param param) : encoder_(encoder), param_(std::move(param)) {
    const int w = param_->sourceWidth, h = param_->sourceHeight;
    i420_.resize(static_cast<std::size_t>(w) * h * 3 / 2 + w);
  }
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

  bool reconfigure(const EncoderSettings& s) override {
    apply_rate(*param_, s);
    return x265_encoder_reconfig(encoder_, param_.get()) == 0;
  }

  std::optional<EngineOutput> encode(const Picture& in, std::int64_t pts, bool idr, std::string& error) override {
    Picture i420 = scratch();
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
    frame.pts = out.pts;
    frame.keyframe = IS_X265_TYPE_I(out.sliceType);
    std::size_t size = 0;
    for (std::uint32_t i = 0; i < count; ++i) size += nals[i].sizeBytes;
    // The payloads of one call lie back to back.
    frame.sample.assign(nals[0].payload, nals[0].payload + size);
    return frame;
  }

 private:
  Picture scratch() {
    Picture p;
    p.format = PictureFormat::kI420;
    p.width = param_->sourceWidth;
    p.height = param_->sourceHeight;
    const std::size_t luma = static_cast<std::size_t>(p.width) * p.height;
    const int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
    p.planes[0] = i420_.data();
    p.planes[1] = i420_.data() + luma;
    p.planes[2] = i420_.data() + luma + static_cast<std::size_t>(cw) * ch;
    p.strides[0] = p.width;
    p.strides[1] = p.strides[2] = cw;
    return p;
  }

  x265_encoder* encoder_;
  Param param_;
  Converter converter_;
  std::vector<std::uint8_t> i420_;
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
