// Encode latency, submit to output, through the platform's hardware encoder
// on the stand-in, against the library underneath set up alike and fed the
// same pictures in the same run: the glue, the session's thread and the
// conversion to Annex B should cost next to nothing beside the encoding.
//
// Each iteration encodes one moving 4:2:0 picture both ways, one after the
// other, so that both see the same machine load. The frames are stamped 60
// or 30 a second (the third argument) for an encoder that expects 60, as
// when the pipeline lowers its frame rate. Counters: vt_ms and raw_ms, the
// mean latency of each, and ratio = vt_ms / raw_ms.

#include <benchmark/benchmark.h>
#include <stdint.h>  // before x264.h, which needs it

extern "C" {
#include <x264.h>
#include <x265.h>
}

#include <chrono>
#include <memory>
#include <vector>

#include "macos_host/apple/encoder.hpp"
#include "macos_host/apple/testing/pictures.hpp"
#include "macsim/core_video.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using macos_host::apple::capture::PixelFrame;
using macos_host::apple::encoder::EncoderSettings;
using macos_host::apple::encoder::VtEncoder;

constexpr std::uint32_t kKbps = 12000;
constexpr int kPictures = 8;

// A picture's planes, read while it is locked.
struct Planes {
  explicit Planes(CVPixelBufferRef b) : buffer(b) {
    CVPixelBufferLockBaseAddress(b, kCVPixelBufferLock_ReadOnly);
    for (int i = 0; i < 2; ++i) {
      plane[i] = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(b, i));
      stride[i] = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(b, i));
    }
  }
  ~Planes() { CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly); }
  CVPixelBufferRef buffer;
  std::uint8_t* plane[2];
  int stride[2];
};

// libx264 as the stand-in sets it up for the platform's encoder: speed over
// quality (superfast), real time (zerolatency), no B-frames, keyframes only
// when forced, High profile, BT.709, the average as the VBV rate and half a
// second of it as the buffer (a ceiling of 1.5 x the average over 1 s); its
// frame rate is the frames' own, which the stand-in reaches by following
// them (its rates scaled from the 60 a second it was opened for).
class RawX264 {
 public:
  RawX264(int w, int h, int fps) {
    x264_param_t p;
    x264_param_default_preset(&p, "superfast", "zerolatency");
    p.i_log_level = X264_LOG_NONE;
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_I420;
    p.i_threads = 4;
    p.i_bframe = 0;
    p.i_keyint_max = 100000;
    p.i_scenecut_threshold = 0;
    p.b_open_gop = 0;
    p.b_annexb = 0;
    p.b_repeat_headers = 0;
    p.b_vfr_input = 0;
    p.i_fps_num = static_cast<std::uint32_t>(fps);
    p.i_fps_den = 1;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = p.rc.i_vbv_max_bitrate = kKbps;
    p.rc.i_vbv_buffer_size = kKbps / 2;
    p.vui.i_colorprim = p.vui.i_transfer = p.vui.i_colmatrix = 1;
    x264_param_apply_profile(&p, "high");
    encoder_ = x264_encoder_open(&p);
  }
  ~RawX264() { x264_encoder_close(encoder_); }
  bool ok() const { return encoder_ != nullptr; }

  std::size_t encode(const Planes& in, std::int64_t pts, bool idr) {
    x264_picture_t pic, out;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_NV12;
    pic.img.i_plane = 2;
    for (int i = 0; i < 2; ++i) {
      pic.img.plane[i] = in.plane[i];
      pic.img.i_stride[i] = in.stride[i];
    }
    pic.i_pts = pts;
    pic.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &pic, &out);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
  }

 private:
  x264_t* encoder_ = nullptr;
};

// libx265 as the stand-in sets it up: ultrafast, zerolatency, one frame
// thread, Main profile; it takes planar 4:2:0 only, so the picture's chroma
// is split first, as the stand-in must too.
class RawX265 {
 public:
  RawX265(int w, int h, int) : width_(w), height_(h), i420_(static_cast<std::size_t>(w) * h * 3 / 2) {
    param_ = x265_param_alloc();
    x265_param_default_preset(param_, "ultrafast", "zerolatency");
    param_->logLevel = X265_LOG_NONE;
    param_->sourceWidth = w;
    param_->sourceHeight = h;
    param_->internalCsp = X265_CSP_I420;
    param_->frameNumThreads = 1;
    param_->numaPools = "4";
    param_->bframes = 0;
    param_->keyframeMax = 100000;
    param_->scenecutThreshold = 0;
    param_->bOpenGOP = 0;
    param_->bAnnexB = 0;
    param_->bRepeatHeaders = 0;
    param_->bEmitInfoSEI = 0;
    param_->fpsNum = 60000;
    param_->fpsDenom = 1000;
    param_->rc.rateControlMode = X265_RC_ABR;
    param_->rc.bitrate = param_->rc.vbvMaxBitrate = kKbps;
    param_->rc.vbvBufferSize = kKbps / 2;
    x265_param_apply_profile(param_, "main");
    encoder_ = x265_encoder_open(param_);
  }
  ~RawX265() {
    if (encoder_) x265_encoder_close(encoder_);
    x265_param_free(param_);
  }
  bool ok() const { return encoder_ != nullptr; }

  std::size_t encode(const Planes& in, std::int64_t pts, bool idr) {
    const std::size_t luma = static_cast<std::size_t>(width_) * height_;
    std::uint8_t* y = i420_.data();
    std::uint8_t* u = y + luma;
    std::uint8_t* v = u + luma / 4;
    for (int r = 0; r < height_; ++r) std::copy_n(in.plane[0] + r * in.stride[0], width_, y + r * width_);
    for (int r = 0; r < height_ / 2; ++r)
      for (int c = 0; c < width_ / 2; ++c) {
        u[r * width_ / 2 + c] = in.plane[1][r * in.stride[1] + 2 * c];
        v[r * width_ / 2 + c] = in.plane[1][r * in.stride[1] + 2 * c + 1];
      }
    x265_picture pic, out;
    x265_picture_init(param_, &pic);
    x265_picture_init(param_, &out);
    pic.planes[0] = y;
    pic.planes[1] = u;
    pic.planes[2] = v;
    pic.stride[0] = width_;
    pic.stride[1] = pic.stride[2] = width_ / 2;
    pic.bitDepth = 8;
    pic.colorSpace = X265_CSP_I420;
    pic.pts = pts;
    pic.sliceType = idr ? X265_TYPE_IDR : X265_TYPE_AUTO;
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    std::size_t bytes = 0;
    if (x265_encoder_encode(encoder_, &nals, &count, &pic, &out) > 0)
      for (std::uint32_t i = 0; i < count; ++i) bytes += nals[i].sizeBytes;
    return bytes;
  }

 private:
  int width_, height_;
  std::vector<std::uint8_t> i420_;
  x265_param* param_ = nullptr;
  x265_encoder* encoder_ = nullptr;
};

template <class Raw>
void encode_latency(benchmark::State& state, protocol::Codec codec) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const std::int64_t interval_us = 1'000'000 / state.range(2);
  auto vt = VtEncoder::open(EncoderSettings{w, h, 60'000, kKbps, codec});
  Raw raw(static_cast<int>(w), static_cast<int>(h), static_cast<int>(state.range(2)));
  if (!vt || !raw.ok()) {
    state.SkipWithError(vt ? "the library refused the settings" : vt.error().c_str());
    return;
  }
  std::vector<PixelFrame> pictures;
  for (int i = 0; i < kPictures; ++i) pictures.emplace_back(macos_host::apple::testing::moving_nv12(w, h, i), 0);
  std::chrono::nanoseconds vt_total{0}, raw_total{0};
  std::int64_t n = 0;
  for (auto _ : state) {
    const PixelFrame& picture = pictures[static_cast<std::size_t>(n) % pictures.size()];
    const bool first = n == 0;
    auto began = Clock::now();
    const std::int64_t pts_us = n * interval_us;
    if (!(*vt)->submit(picture, static_cast<std::uint64_t>(pts_us), first)) {
      state.SkipWithError("submit failed");
      return;
    }
    auto out = (*vt)->poll_output(std::chrono::seconds(5));
    if (!out || !*out) {
      state.SkipWithError("no output");
      return;
    }
    vt_total += Clock::now() - began;
    {
      const Planes planes(picture.buffer.get());
      began = Clock::now();
      benchmark::DoNotOptimize(raw.encode(planes, pts_us, first));
      raw_total += Clock::now() - began;
    }
    ++n;
  }
  const double vt_ms = std::chrono::duration<double, std::milli>(vt_total).count() / static_cast<double>(n);
  const double raw_ms = std::chrono::duration<double, std::milli>(raw_total).count() / static_cast<double>(n);
  state.counters["vt_ms"] = vt_ms;
  state.counters["raw_ms"] = raw_ms;
  state.counters["ratio"] = vt_ms / raw_ms;
}

void BM_EncodeLatencyH264(benchmark::State& state) { encode_latency<RawX264>(state, protocol::Codec::H264); }
void BM_EncodeLatencyHevc(benchmark::State& state) { encode_latency<RawX265>(state, protocol::Codec::Hevc); }

BENCHMARK(BM_EncodeLatencyH264)
    ->ArgNames({"width", "height", "fps"})
    ->Args({1920, 1080, 60})
    ->Args({1920, 1080, 30})
    ->Args({2732, 2048, 60})
    ->Args({2732, 2048, 30})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);
BENCHMARK(BM_EncodeLatencyHevc)
    ->ArgNames({"width", "height", "fps"})
    ->Args({1920, 1080, 60})
    ->Args({2732, 2048, 60})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

}  // namespace
