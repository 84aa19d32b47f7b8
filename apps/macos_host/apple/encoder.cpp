#include "macos_host/apple/encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "host_core/instant.hpp"
#include "host_core/stream_choice.hpp"
#include "macos_host/bitstream.hpp"
#include "macos_host/lines.hpp"
#include "macsim/core_media.hpp"

namespace macos_host::apple::encoder {
namespace {

using host_core::instant::Instant;

ffi::Owned<CFNumberRef> int64_number(std::int64_t v) {
  return ffi::Owned<CFNumberRef>::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &v));
}

ffi::Owned<CFNumberRef> double_number(double v) {
  return ffi::Owned<CFNumberRef>::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &v));
}

// [kbps x 1500 / 8 bytes, 1.0 s]: at most 1.5 times the average in any second.
ffi::Owned<CFArrayRef> rate_limits(std::uint32_t kbps) {
  auto bytes = int64_number(std::int64_t{kbps} * 1500 / 8);
  auto seconds = double_number(1.0);
  const void* values[] = {bytes.get(), seconds.get()};
  return ffi::Owned<CFArrayRef>::adopt(CFArrayCreate(kCFAllocatorDefault, values, 2, &kCFTypeArrayCallBacks));
}

base::Result<ffi::Owned<VTCompressionSessionRef>, std::string> create_session(const EncoderSettings& s,
                                                                               bool low_latency, Shared* shared) {
  auto spec = low_latency
                  ? ffi::dictionary({{kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder, kCFBooleanTrue},
                                     {kVTVideoEncoderSpecification_EnableLowLatencyRateControl, kCFBooleanTrue}})
                  : ffi::dictionary({{kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder, kCFBooleanTrue}});
  constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (s.width > kMax) return base::Err{std::string("the stream is too wide")};
  if (s.height > kMax) return base::Err{std::string("the stream is too tall")};
  const CMVideoCodecType type = s.codec == protocol::Codec::Hevc ? kCMVideoCodecType_HEVC : kCMVideoCodecType_H264;
  VTCompressionSessionRef made = nullptr;
  // The callback's reference is the raw Shared: the encoder keeps it alive
  // until its last reference to the session is gone.
  const OSStatus status =
      VTCompressionSessionCreate(kCFAllocatorDefault, static_cast<std::int32_t>(s.width),
                                 static_cast<std::int32_t>(s.height), type, spec.get(), nullptr, kCFAllocatorDefault,
                                 &output_callback, shared, &made);
  auto session = ffi::Owned<VTCompressionSessionRef>::adopt(made);
  if (status != 0 || !session)
    return base::Err{fmt::format("cannot create a hardware {} encoder at {}x{}: {}",
                                 host_core::stream_choice::codec_word(s.codec), s.width, s.height,
                                 ffi::status_text(status))};
  return session;
}

OSStatus set(VTCompressionSessionRef session, CFStringRef key, CFTypeRef value) {
  return VTSessionSetProperty(session, key, value);
}

// What the output callback makes of one frame.
struct Outcome {
  enum class Kind : std::uint8_t { Frame, Dropped, Error } kind = Kind::Dropped;
  EncodedFrame frame;
  std::string error;
};

Outcome error_outcome(std::string message) {
  Outcome o;
  o.kind = Outcome::Kind::Error;
  o.error = std::move(message);
  return o;
}

// The sets of the format description, their count and NAL length size first.
base::Result<std::pair<std::vector<base::Bytes>, std::size_t>, std::string> read_parameter_sets(
    protocol::Codec codec, CMFormatDescriptionRef description) {
  if (codec == protocol::Codec::Av1) return base::Err{std::string("AV1 has no parameter sets")};
  const auto at = codec == protocol::Codec::Hevc ? &CMVideoFormatDescriptionGetHEVCParameterSetAtIndex
                                                 : &CMVideoFormatDescriptionGetH264ParameterSetAtIndex;
  std::size_t count = 0;
  int nal_length = 0;
  SW_TRY_VOID(ffi::check(at(description, 0, nullptr, nullptr, &count, &nal_length), "reading the parameter set count"));
  if (nal_length < 0) return base::Err{std::string("a negative NAL length size")};
  std::vector<base::Bytes> sets;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    SW_TRY_VOID(ffi::check(at(description, i, &bytes, &size, nullptr, nullptr), "reading a parameter set"));
    if (!bytes) return base::Err{std::string("a parameter set without data")};
    sets.emplace_back(bytes, bytes + size);
  }
  return std::make_pair(std::move(sets), static_cast<std::size_t>(nal_length));
}

base::Result<EncodedFrame, std::string> convert(protocol::Codec codec, std::uint64_t capture_us,
                                                CMSampleBufferRef sample) {
  CMFormatDescriptionRef description = CMSampleBufferGetFormatDescription(sample);
  CMBlockBufferRef data = CMSampleBufferGetDataBuffer(sample);
  if (!description)
    return base::Err{std::string(data ? "an encoded frame without a format description" : "an encoded frame without data")};
  if (!data) return base::Err{std::string("an encoded frame without data")};
  base::Bytes bytes(CMBlockBufferGetDataLength(data));
  SW_TRY_VOID(ffi::check(CMBlockBufferCopyDataBytes(data, 0, bytes.size(), bytes.data()), "CMBlockBufferCopyDataBytes"));
  bool keyframe = true;
  if (CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sample, false);
      attachments && CFArrayGetCount(attachments) > 0) {
    auto first = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(attachments, 0));
    const void* not_sync = CFDictionaryGetValue(first, kCMSampleAttachmentKey_NotSync);
    if (not_sync && CFGetTypeID(not_sync) == CFBooleanGetTypeID() &&
        CFBooleanGetValue(static_cast<CFBooleanRef>(not_sync)))
      keyframe = false;
  }
  auto sets = read_parameter_sets(codec, description);
  if (!sets) return base::Err{std::move(sets).error()};
  const std::vector<base::ByteSpan> views(sets->first.begin(), sets->first.end());
  if (keyframe) SW_TRY_VOID(bitstream::check_parameter_sets(codec, views));
  const base::Bytes prefix = bitstream::parameter_sets_annex_b(views);
  auto unit = bitstream::access_unit_from_avcc(codec, bytes, sets->second, keyframe, prefix);
  if (!unit) return base::Err{std::move(unit).error()};
  return EncodedFrame{std::move(unit->bytes), capture_us, unit->keyframe};
}

// A forced frame that never came out (dropped or failed) leaves `forced` and
// passes its keyframe on to the next frame, which the caller no longer asks for.
void pass_keyframe_on(Inner& in, std::uint64_t capture_us) {
  const auto it = std::find(in.forced.begin(), in.forced.end(), capture_us);
  if (it == in.forced.end()) return;
  in.forced.erase(it);
  in.state.owe_keyframe();
}

}  // namespace

void output_callback(void* shared_ref, void* frame_reference, OSStatus status, VTEncodeInfoFlags flags,
                     CMSampleBufferRef sample) {
  auto* shared = static_cast<Shared*>(shared_ref);
  const auto capture_us = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(frame_reference));
  Outcome outcome;
  if (status != 0) {
    outcome = error_outcome(fmt::format("encoding a frame failed: {}", ffi::status_text(status)));
  } else if (!sample || (flags & kVTEncodeInfo_FrameDropped)) {
    outcome.kind = Outcome::Kind::Dropped;
  } else if (auto frame = convert(shared->codec, capture_us, sample); frame) {
    outcome.kind = Outcome::Kind::Frame;
    outcome.frame = std::move(*frame);
  } else {
    outcome = error_outcome(std::move(frame).error());
  }

  bool missed = false;
  {
    std::lock_guard lock(shared->mutex);
    Inner& in = shared->inner;
    const Instant now = host_core::instant::now(shared->clock);
    switch (outcome.kind) {
      case Outcome::Kind::Dropped:
        in.state.dropped(capture_us, now);
        pass_keyframe_on(in, capture_us);
        break;
      case Outcome::Kind::Error:
        in.state.failed(capture_us, std::move(outcome.error), now);
        pass_keyframe_on(in, capture_us);
        break;
      case Outcome::Kind::Frame:
        if (!in.forced.empty() && in.forced.front() <= capture_us) {
          while (!in.forced.empty() && in.forced.front() <= capture_us) in.forced.pop_front();
          if (!outcome.frame.keyframe) {
            ++in.forced_missed;
            missed = true;
          }
        }
        in.state.output(std::move(outcome.frame), now);
        break;
    }
  }
  shared->changed.notify_all();
  if (missed) lines::write("encoder: a forced keyframe came out as a delta frame");
}

VtEncoder::VtEncoder(const EncoderSettings& settings, std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)),
      force_keyframe_options_(ffi::dictionary({{kVTEncodeFrameOptionKey_ForceKeyFrame, kCFBooleanTrue}})),
      settings_(settings) {}

base::Result<std::unique_ptr<VtEncoder>, std::string> VtEncoder::open(const EncoderSettings& settings,
                                                                       transport::clock::MonotonicClock clock) {
  if (settings.codec == protocol::Codec::Av1) return base::Err{std::string("VideoToolbox has no AV1 encoder")};
  auto shared = std::make_shared<Shared>(settings.codec, std::move(clock));
  const bool h264 = settings.codec == protocol::Codec::H264;

  // Low-latency rate control is asked of H.264 first, of HEVC only second.
  const bool first_way = h264;
  auto session = create_session(settings, first_way, shared.get());
  bool low_latency = first_way;
  if (!session) {
    auto second = create_session(settings, !first_way, shared.get());
    if (!second) return base::Err{std::move(session).error()};
    lines::writef("encoder: {} low-latency rate control ({})", h264 ? "without" : "with", session.error());
    session = std::move(second);
    low_latency = !first_way;
  }
  std::unique_ptr<VtEncoder> encoder(new VtEncoder(settings, shared));
  encoder->session_ = std::move(*session);
  encoder->low_latency_ = low_latency;
  VTCompressionSessionRef s = encoder->session_.get();

  CFTypeRef id_value = nullptr;
  if (VTSessionCopyProperty(s, kVTCompressionPropertyKey_EncoderID, kCFAllocatorDefault, &id_value) == 0 && id_value) {
    auto owned = ffi::Owned<CFTypeRef>::adopt(id_value);
    if (CFGetTypeID(id_value) == CFStringGetTypeID()) encoder->name_ = ffi::text(id_value);
  }
  if (encoder->name_.empty())
    encoder->name_ = fmt::format("VideoToolbox {}", host_core::stream_choice::codec_word(settings.codec));

  struct Property {
    const char* label;
    CFStringRef key;
    CFTypeRef value;
  };
  const Property required[] = {
      {"real-time", kVTCompressionPropertyKey_RealTime, kCFBooleanTrue},
      {"frame reordering off", kVTCompressionPropertyKey_AllowFrameReordering, kCFBooleanFalse},
  };
  for (const Property& p : required) {
    if (const OSStatus st = set(s, p.key, p.value); st != 0)
      return base::Err{fmt::format("the encoder refused {}: {}", p.label, ffi::status_text(st))};
  }
  auto bitrate = int64_number(std::int64_t{settings.bitrate_kbps} * 1000);
  auto limits = rate_limits(settings.bitrate_kbps);
  auto keyframe_interval = int64_number(100000);
  auto frame_rate = double_number(settings.frame_rate_millihertz / 1000.0);
  const Property optional[] = {
      {"profile", kVTCompressionPropertyKey_ProfileLevel,
       h264 ? kVTProfileLevel_H264_High_AutoLevel : kVTProfileLevel_HEVC_Main_AutoLevel},
      {"average bitrate", kVTCompressionPropertyKey_AverageBitRate, bitrate.get()},
      {"bitrate ceiling", kVTCompressionPropertyKey_DataRateLimits, limits.get()},
      {"long keyframe interval", kVTCompressionPropertyKey_MaxKeyFrameInterval, keyframe_interval.get()},
      {"expected frame rate", kVTCompressionPropertyKey_ExpectedFrameRate, frame_rate.get()},
      {"speed over quality", kVTCompressionPropertyKey_PrioritizeEncodingSpeedOverQuality, kCFBooleanTrue},
      {"BT.709 primaries", kVTCompressionPropertyKey_ColorPrimaries, kCVImageBufferColorPrimaries_ITU_R_709_2},
      {"BT.709 transfer", kVTCompressionPropertyKey_TransferFunction, kCVImageBufferTransferFunction_ITU_R_709_2},
      {"BT.709 matrix", kVTCompressionPropertyKey_YCbCrMatrix, kCVImageBufferYCbCrMatrix_ITU_R_709_2},
  };
  std::vector<std::string> accepted, refused;
  for (const Property& p : optional) {
    if (const OSStatus st = set(s, p.key, p.value); st != 0) {
      refused.push_back(fmt::format("{} ({})", p.label, ffi::status_text(st)));
    } else {
      accepted.emplace_back(p.label);
    }
  }
  lines::writef("encoder: {} {}x{}: accepted {}{}", encoder->name_, settings.width, settings.height,
                fmt::join(accepted, ", "), refused.empty() ? "" : fmt::format("; refused {}", fmt::join(refused, ", ")));

  CFTypeRef hardware = nullptr;
  if (VTSessionCopyProperty(s, kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder, kCFAllocatorDefault,
                            &hardware) == 0 &&
      hardware) {
    auto owned = ffi::Owned<CFTypeRef>::adopt(hardware);
    if (CFGetTypeID(hardware) == CFBooleanGetTypeID() && !CFBooleanGetValue(static_cast<CFBooleanRef>(hardware)))
      return base::Err{std::string("VideoToolbox picked a software encoder")};
  }
  if (auto prepared = ffi::check(VTCompressionSessionPrepareToEncodeFrames(s), "VTCompressionSessionPrepareToEncodeFrames");
      !prepared)
    return base::Err{std::move(prepared).error()};
  return encoder;
}

VtEncoder::~VtEncoder() {
  if (session_) VTCompressionSessionInvalidate(session_.get());
  // A callback may come until the session is gone; the state it writes to
  // outlives the session.
  session_.reset();
  std::lock_guard lock(shared_->mutex);
  while (shared_->inner.state.take()) {
  }
}

base::Result<void, PipelineError> VtEncoder::submit(const PixelFrame& frame, std::uint64_t capture_us,
                                                    bool force_keyframe) {
  bool forced;
  {
    std::lock_guard lock(shared_->mutex);
    Inner& in = shared_->inner;
    forced = in.state.take_keyframe_owed() || force_keyframe;
    in.state.submitted(capture_us);
    if (forced) in.forced.push_back(capture_us);
  }
  constexpr auto kMaxPts = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::int64_t pts = static_cast<std::int64_t>(std::min(capture_us, kMaxPts));
  if (last_pts_ && pts <= *last_pts_) pts = *last_pts_ + 1;
  last_pts_ = pts;

  VTEncodeInfoFlags flags = 0;
  const OSStatus status = VTCompressionSessionEncodeFrame(
      session_.get(), frame.buffer.get(), CMTimeMake(pts, 1'000'000), kCMTimeInvalid,
      forced ? force_keyframe_options_.get() : nullptr,
      reinterpret_cast<void*>(static_cast<std::uintptr_t>(capture_us)), &flags);
  if (status != 0) {
    std::string message = fmt::format("VTCompressionSessionEncodeFrame failed: {}", ffi::status_text(status));
    {
      std::lock_guard lock(shared_->mutex);
      Inner& in = shared_->inner;
      in.state.failed(capture_us, message, host_core::instant::now(shared_->clock));
      pass_keyframe_on(in, capture_us);
    }
    return base::Err{PipelineError::encoder(std::move(message))};
  }
  if (flags & kVTEncodeInfo_FrameDropped) {
    {
      std::lock_guard lock(shared_->mutex);
      Inner& in = shared_->inner;
      in.state.dropped(capture_us, host_core::instant::now(shared_->clock));
      pass_keyframe_on(in, capture_us);
    }
    shared_->changed.notify_all();
  }
  return base::ok;
}

base::Result<std::optional<EncodedFrame>, PipelineError> VtEncoder::poll_output(std::chrono::microseconds timeout) {
  // The time limit is the caller's real wait; the stall rule runs on the clock.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(shared_->mutex);
  Inner& in = shared_->inner;
  for (;;) {
    if (auto frame = in.state.take()) return std::optional<EncodedFrame>(std::move(*frame));
    if (in.state.check(host_core::instant::now(shared_->clock)) != encoder_state::EncoderState::Status::Running)
      return base::Err{PipelineError::encoder(*in.state.failure())};
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<EncodedFrame>();
    shared_->changed.wait_until(lock, deadline);
  }
}

base::Result<void, PipelineError> VtEncoder::set_bitrate(std::uint32_t kbps) {
  auto bitrate = int64_number(std::int64_t{kbps} * 1000);
  if (const OSStatus st = set(session_.get(), kVTCompressionPropertyKey_AverageBitRate, bitrate.get()); st != 0)
    return base::Err{PipelineError::encoder(fmt::format("average bitrate: {}", ffi::status_text(st)))};
  auto limits = rate_limits(kbps);
  (void)set(session_.get(), kVTCompressionPropertyKey_DataRateLimits, limits.get());  // a refused ceiling is no failure
  settings_.bitrate_kbps = kbps;
  return base::ok;
}

std::size_t VtEncoder::frames_in_flight() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inner.state.pending();
}

std::optional<std::string> VtEncoder::failure() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inner.state.failure();
}

Counts VtEncoder::counts() const {
  std::lock_guard lock(shared_->mutex);
  const Inner& in = shared_->inner;
  return Counts{in.state.pending(), in.forced_missed, in.state.dropped_count(), in.state.discarded_count()};
}

std::pair<std::uint32_t, std::uint32_t> probe_size(std::uint32_t width, std::uint32_t height) {
  std::uint64_t w = std::clamp<std::uint32_t>(width, 1, 65535);
  std::uint64_t h = std::clamp<std::uint32_t>(height, 1, 65535);
  const bool portrait = h > w;
  const std::uint64_t box_w = portrait ? 2304 : 4096, box_h = portrait ? 4096 : 2304;
  if (w > box_w || h > box_h) {
    if (h * box_w > w * box_h) {
      w = w * box_h / h;
      h = box_h;
    } else {
      h = h * box_w / w;
      w = box_w;
    }
  }
  const auto even = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::max<std::uint64_t>(v & ~1ull, 2)); };
  return {even(w), even(h)};
}

base::Result<std::string, std::string> probe_codec(protocol::Codec codec, std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t bitrate_kbps) {
  const auto [w, h] = probe_size(width, height);
  auto encoder = VtEncoder::open(EncoderSettings{w, h, 60'000, bitrate_kbps, codec});
  if (!encoder) return base::Err{std::move(encoder).error()};
  return (*encoder)->low_latency() ? (*encoder)->name() : (*encoder)->name() + ", without low-latency rate control";
}

}  // namespace macos_host::apple::encoder
