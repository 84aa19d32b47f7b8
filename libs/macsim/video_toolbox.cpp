// VideoToolbox compression sessions over the software encoders.

#include "macsim/video_toolbox.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/thread.hpp"
#include "macsim/control.hpp"
#include "macsim/detail/classes.hpp"
#include "macsim/detail/clock.hpp"
#include "macsim/detail/encoders.hpp"
#include "macsim/detail/foundation.hpp"
#include "macsim/detail/media.hpp"
#include "macsim/detail/world.hpp"

namespace macsim::detail {
namespace {

objc_class* g_session = nullptr;

#define MACSIM_KEY(name, text) StaticString g_##name(text);
MACSIM_KEY(require_hardware, "RequireHardwareAcceleratedVideoEncoder")
MACSIM_KEY(low_latency, "EnableLowLatencyRateControl")
MACSIM_KEY(real_time, "RealTime")
MACSIM_KEY(reordering, "AllowFrameReordering")
MACSIM_KEY(profile, "ProfileLevel")
MACSIM_KEY(average_bitrate, "AverageBitRate")
MACSIM_KEY(data_rate_limits, "DataRateLimits")
MACSIM_KEY(max_keyframe_interval, "MaxKeyFrameInterval")
MACSIM_KEY(expected_frame_rate, "ExpectedFrameRate")
MACSIM_KEY(speed_over_quality, "PrioritizeEncodingSpeedOverQuality")
MACSIM_KEY(color_primaries, "ColorPrimaries")
MACSIM_KEY(transfer_function, "TransferFunction")
MACSIM_KEY(ycbcr_matrix, "YCbCrMatrix")
MACSIM_KEY(encoder_id, "EncoderID")
MACSIM_KEY(using_hardware, "UsingHardwareAcceleratedVideoEncoder")
MACSIM_KEY(h264_high, "H264_High_AutoLevel")
MACSIM_KEY(h264_main, "H264_Main_AutoLevel")
MACSIM_KEY(hevc_main, "HEVC_Main_AutoLevel")
MACSIM_KEY(force_keyframe, "ForceKeyFrame")
#undef MACSIM_KEY

// The largest pictures the simulated hardware takes: H.264 up to level 5.2
// (36,864 macroblocks), HEVC up to 8192 x 4320; no side above 8192.
constexpr std::int32_t kMaxSide = 8192;
constexpr std::int64_t kMaxH264Macroblocks = 36864;
constexpr std::int64_t kMaxHevcSamples = 8192LL * 4320;

struct Job {
  PixelBuffer* buffer = nullptr;  // retained
  CMTime presented = kCMTimeInvalid;
  void* refcon = nullptr;
  bool forced = false;
  std::uint64_t index = 0;
};

struct Session : objc_object {
  explicit Session(objc_class* c) : objc_object(c) {}

  std::uint64_t id = 0;
  CMVideoCodecType codec = 0;
  std::int32_t width = 0, height = 0;
  bool low_latency = false;
  VTCompressionOutputCallback callback = nullptr;
  void* output_refcon = nullptr;

  std::mutex lock;
  std::condition_variable changed;
  EncoderSettings settings;                    // guarded by lock
  std::map<std::string, objc_object*> values;  // guarded by lock; the properties set, retained
  bool invalidated = false;                    // guarded by lock
  bool reconfigure = false;                    // guarded by lock; the rate changed since the last frame
  std::deque<Job> jobs;                        // guarded by lock
  std::uint64_t submitted = 0;                 // guarded by lock
  std::optional<void*> late;                   // guarded by lock; the frame that comes out as the session goes
  std::unique_ptr<Engine> engine;              // opened under lock; then used by the worker only
  std::thread worker;

  // The worker's own.
  std::vector<Job> held;                       // frames that never come out
  std::map<std::int64_t, Job> inside;          // submitted to the engine, by its time stamp
  std::optional<std::int64_t> last_pts_us;     // the engine's last time stamp
  FormatDescription* description = nullptr;    // retained
  std::vector<std::vector<std::uint8_t>> description_sets;
  std::optional<std::vector<std::vector<std::uint8_t>>> engine_sets;  // read again after a reconfiguration
};

std::atomic<std::uint64_t> g_next_session{1};

const char* codec_name(CMVideoCodecType codec) { return codec == kCMVideoCodecType_HEVC ? "hvc1" : "avc1"; }

Session* session_of(const void* ref) {
  if (!ref) return nullptr;
  ensure_classes();
  objc_object* o = object(ref);
  return is_kind_of(o, g_session) ? static_cast<Session*>(o) : nullptr;
}

bool is_type(const void* value, CFTypeID type) { return value && CFGetTypeID(value) == type; }

bool flag(CFDictionaryRef d, CFStringRef key) {
  if (!d) return false;
  const void* v = CFDictionaryGetValue(d, key);
  return is_type(v, CFBooleanGetTypeID()) && CFBooleanGetValue(static_cast<CFBooleanRef>(v));
}

nlohmann::json json_of(const void* v) {
  if (!v) return nullptr;
  const CFTypeID t = CFGetTypeID(v);
  if (t == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(v)) != 0;
  if (t == CFStringGetTypeID()) return text_of(v, "json_of");
  if (t == CFNumberGetTypeID()) {
    auto n = static_cast<CFNumberRef>(v);
    if (CFNumberIsFloatType(n)) {
      double d = 0;
      CFNumberGetValue(n, kCFNumberFloat64Type, &d);
      return d;
    }
    std::int64_t i = 0;
    CFNumberGetValue(n, kCFNumberSInt64Type, &i);
    return i;
  }
  if (t == CFArrayGetTypeID()) {
    nlohmann::json a = nlohmann::json::array();
    auto array = static_cast<CFArrayRef>(v);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) a.push_back(json_of(CFArrayGetValueAtIndex(array, i)));
    return a;
  }
  return "?";
}

// A 64-bit integer number, as the rate properties must be.
std::optional<std::int64_t> int64_of(const void* v) {
  if (!is_type(v, CFNumberGetTypeID())) return std::nullopt;
  auto n = static_cast<CFNumberRef>(v);
  if (CFNumberGetType(n) != kCFNumberSInt64Type) return std::nullopt;
  std::int64_t i = 0;
  CFNumberGetValue(n, kCFNumberSInt64Type, &i);
  return i;
}

std::optional<std::int64_t> integer_of(const void* v) {
  if (!is_type(v, CFNumberGetTypeID()) || CFNumberIsFloatType(static_cast<CFNumberRef>(v))) return std::nullopt;
  std::int64_t i = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &i);
  return i;
}

std::optional<double> float64_of(const void* v) {
  if (!is_type(v, CFNumberGetTypeID())) return std::nullopt;
  auto n = static_cast<CFNumberRef>(v);
  const CFNumberType t = CFNumberGetType(n);
  if (t != kCFNumberFloat64Type) return std::nullopt;
  double d = 0;
  CFNumberGetValue(n, kCFNumberFloat64Type, &d);
  return d;
}

std::optional<double> number_of(const void* v) {
  if (!is_type(v, CFNumberGetTypeID())) return std::nullopt;
  double d = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberFloat64Type, &d);
  return d;
}

std::optional<bool> boolean_of(const void* v) {
  if (!is_type(v, CFBooleanGetTypeID())) return std::nullopt;
  return CFBooleanGetValue(static_cast<CFBooleanRef>(v)) != 0;
}

bool is_text(const void* v, const StaticString& expected) {
  return is_type(v, CFStringGetTypeID()) && text_of(v, "VTSessionSetProperty") == expected.text;
}

// Applies one property to the settings; the status the call answers.
OSStatus apply_property(Session& s, const std::string& key, const void* v, EncoderSettings& e, bool& rate_changed) {
  const bool hevc = s.codec == kCMVideoCodecType_HEVC;
  if (key == g_real_time.text || key == g_reordering.text || key == g_speed_over_quality.text) {
    auto b = boolean_of(v);
    if (!b) return kVTParameterErr;
    if (key == g_real_time.text) e.realtime = *b;
    if (key == g_speed_over_quality.text) e.speed_over_quality = *b;
    return 0;  // frames are never reordered, whatever is allowed
  }
  if (key == g_profile.text) {
    if (hevc && is_text(v, g_hevc_main)) {
      e.profile = "main";
    } else if (!hevc && is_text(v, g_h264_high)) {
      e.profile = "high";
    } else if (!hevc && is_text(v, g_h264_main)) {
      e.profile = "main";
    } else {
      return kVTParameterErr;
    }
    return 0;
  }
  if (key == g_average_bitrate.text) {
    auto bps = int64_of(v);
    if (!bps || *bps <= 0) return kVTParameterErr;
    e.bitrate_bps = *bps;
    rate_changed = true;
    return 0;
  }
  if (key == g_data_rate_limits.text) {
    if (!is_type(v, CFArrayGetTypeID())) return kVTParameterErr;
    auto a = static_cast<CFArrayRef>(v);
    if (CFArrayGetCount(a) < 2 || CFArrayGetCount(a) % 2) return kVTParameterErr;
    auto bytes = number_of(CFArrayGetValueAtIndex(a, 0));
    auto seconds = number_of(CFArrayGetValueAtIndex(a, 1));
    if (!bytes || !seconds || *bytes <= 0 || *seconds <= 0) return kVTParameterErr;
    e.limit = std::make_pair(static_cast<std::int64_t>(*bytes), *seconds);
    rate_changed = true;
    return 0;
  }
  if (key == g_max_keyframe_interval.text) {
    auto n = integer_of(v);
    if (!n || *n < 0) return kVTParameterErr;
    if (*n == 0) {
      e.keyint_max.reset();
    } else {
      e.keyint_max = *n;
    }
    return 0;
  }
  if (key == g_expected_frame_rate.text) {
    auto fps = float64_of(v);
    if (!fps || *fps <= 0) return kVTParameterErr;
    e.fps = *fps;
    return 0;
  }
  if (key == g_color_primaries.text || key == g_transfer_function.text || key == g_ycbcr_matrix.text) {
    if (!is_type(v, CFStringGetTypeID()) || text_of(v, "VTSessionSetProperty") != "ITU_R_709_2")
      return kVTParameterErr;
    if (key == g_color_primaries.text) e.bt709_primaries = true;
    if (key == g_transfer_function.text) e.bt709_transfer = true;
    if (key == g_ycbcr_matrix.text) e.bt709_matrix = true;
    return 0;
  }
  if (key == g_encoder_id.text || key == g_using_hardware.text) return kVTPropertyReadOnlyErr;
  return kVTPropertyNotSupportedErr;
}

std::unique_ptr<Engine> open_engine(const Session& s, const EncoderSettings& e, std::string& error) {
  EncoderSettings settings = e;
  settings.hevc = s.codec == kCMVideoCodecType_HEVC;
  settings.width = s.width;
  settings.height = s.height;
  return settings.hevc ? open_x265(settings, error) : open_x264(settings, error);
}

// Opens the engine on first need; false when the library refused.
bool ensure_engine_locked(Session& s) {
  if (s.engine) return true;
  std::string error;
  s.engine = open_engine(s, s.settings, error);
  trace("call", "encoder opened",
        {{"session", s.id}, {"codec", codec_name(s.codec)}, {"ok", s.engine != nullptr}, {"error", error}});
  return s.engine != nullptr;
}

// Waits on the stand-in's clock, giving up early when the session goes.
void wait_sim(Session& s, std::chrono::milliseconds delay) {
  const std::uint64_t deadline = sim_now_ns() + static_cast<std::uint64_t>(delay.count()) * 1'000'000;
  std::unique_lock lock(s.lock);
  wait_until_sim(s.changed, lock, deadline, [&] { return s.invalidated; });
}

// The sample with each 4-byte length rewritten to `size` bytes; none when a
// unit does not fit.
std::optional<std::vector<std::uint8_t>> with_lengths(const std::vector<std::uint8_t>& sample, int size) {
  std::vector<std::uint8_t> out;
  out.reserve(sample.size());
  std::size_t at = 0;
  while (at + 4 <= sample.size()) {
    const std::size_t n = (std::size_t{sample[at]} << 24) | (std::size_t{sample[at + 1]} << 16) |
                          (std::size_t{sample[at + 2]} << 8) | sample[at + 3];
    at += 4;
    if (n > sample.size() - at || n >= (std::size_t{1} << (8 * size))) return std::nullopt;
    for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), sample.begin() + static_cast<std::ptrdiff_t>(at),
               sample.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

std::vector<std::uint8_t> length_prefixed(const std::vector<std::vector<std::uint8_t>>& units) {
  std::vector<std::uint8_t> out;
  for (const auto& u : units) {
    const auto n = static_cast<std::uint32_t>(u.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

bool is_pps(CMVideoCodecType codec, const std::vector<std::uint8_t>& set) {
  if (set.empty()) return false;
  return codec == kCMVideoCodecType_HEVC ? ((set[0] >> 1) & 0x3F) == 34 : (set[0] & 0x1F) == 8;
}

// The format description for the engine's current sets, made anew when they
// or the controls that shape it changed.
FormatDescription* description_for(Session& s, const EncoderControl& c) {
  if (!s.engine_sets) s.engine_sets = s.engine->parameter_sets();
  std::vector<std::vector<std::uint8_t>> sets = *s.engine_sets;
  if (c.no_pps) std::erase_if(sets, [&](const auto& set) { return is_pps(s.codec, set); });
  if (!s.description || sets != s.description_sets || s.description->nal_length != c.nal_length_size) {
    if (s.description) release(s.description);
    s.description = make_format_description(s.codec, s.width, s.height, sets, c.nal_length_size);
    s.description_sets = std::move(sets);
  }
  return s.description;
}

CFDictionaryRef attachments_for(bool keyframe) {
  if (keyframe) {
    const void* keys[] = {kCMSampleAttachmentKey_DependsOnOthers};
    const void* values[] = {kCFBooleanFalse};
    return CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
  }
  const void* keys[] = {kCMSampleAttachmentKey_NotSync, kCMSampleAttachmentKey_DependsOnOthers};
  const void* values[] = {kCFBooleanTrue, kCFBooleanTrue};
  return CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

void finish(Job& job) {
  if (job.buffer) release(job.buffer);
  job.buffer = nullptr;
}

// The frames EncodeFrame drops at once, read alone: it runs for every frame
// and needs nothing else of the controls.
std::set<std::uint64_t> drops_at_submit() {
  World& w = world();
  std::lock_guard lock(w.lock);
  return w.control.encoder.drop_at_submit;
}

// The frame's presentation time in microseconds for the engine, which
// follows the rate the frames come at by it; strictly growing, and a frame
// without a valid time one expected frame interval after the last.
std::int64_t engine_pts(Session& s, const Job& job) {
  std::optional<std::int64_t> us;
  const CMTime t = job.presented;
  if ((t.flags & kCMTimeFlags_Valid) && t.timescale > 0 && t.value >= 0) {
    const std::int64_t whole = t.value / t.timescale, part = t.value % t.timescale;
    constexpr std::int64_t kMaxWhole = std::numeric_limits<std::int64_t>::max() / 1'000'000 - 1;
    us = std::min(whole, kMaxWhole) * 1'000'000 + part * 1'000'000 / t.timescale;
  }
  if (!us) {
    double fps;
    {
      std::lock_guard lock(s.lock);
      fps = s.settings.fps.value_or(60);
    }
    us = s.last_pts_us ? *s.last_pts_us + static_cast<std::int64_t>(1e6 / fps) : 0;
  }
  if (s.last_pts_us && *us <= *s.last_pts_us) us = *s.last_pts_us + 1;
  s.last_pts_us = us;
  return *us;
}

void encode_one(Session& s, Job job, const EncoderControl& c) {
  auto fail = [&](OSStatus status) {
    s.callback(s.output_refcon, job.refcon, status, 0, nullptr);
    finish(job);
  };
  std::optional<EncoderSettings> rate;
  {
    std::lock_guard lock(s.lock);
    if (s.reconfigure) {
      rate = s.settings;
      s.reconfigure = false;
    }
  }
  if (rate) {
    const bool ok = s.engine->reconfigure(*rate);
    s.engine_sets.reset();
    trace("event", "encoder reconfigured",
          {{"session", s.id}, {"ok", ok}, {"bitrate_bps", rate->bitrate_bps.value_or(0)},
           {"limit_bytes", rate->limit ? rate->limit->first : 0}, {"limit_seconds", rate->limit ? rate->limit->second : 0}});
  }
  const std::optional<Picture> picture = picture_of(*job.buffer);
  if (!picture) return fail(kVTPixelTransferNotSupportedErr);
  std::string error;
  const bool idr = job.forced && !c.ignore_force;
  const std::int64_t pts = engine_pts(s, job);
  std::optional<EngineOutput> out = s.engine->encode(*picture, pts, idr, error);
  finish(job);
  if (!out) return fail(kVTVideoEncoderMalfunctionErr);
  s.inside.emplace(pts, job);
  if (out->frame_rate)
    trace("event", "encoder frame rate", {{"session", s.id}, {"frames_per_second", *out->frame_rate}});
  if (!out->unrequested_keyframe.empty())
    trace("event", "unrequested keyframe", {{"session", s.id}, {"reason", out->unrequested_keyframe}});
  if (out->sample.empty()) return;  // it comes out with a later frame
  auto it = s.inside.find(out->pts);
  if (it == s.inside.end()) return;
  Job done = it->second;
  s.inside.erase(it);
  std::vector<std::uint8_t> bytes = std::move(out->sample);
  FormatDescription* description = description_for(s, c);
  if (out->keyframe && c.inline_parameter_sets) {
    std::vector<std::uint8_t> sets = length_prefixed(description->parameter_sets);
    bytes.insert(bytes.begin(), sets.begin(), sets.end());
  }
  if (c.nal_length_size != 4) {
    std::optional<std::vector<std::uint8_t>> sized = with_lengths(bytes, c.nal_length_size);
    if (!sized) {
      s.callback(s.output_refcon, done.refcon, kVTVideoEncoderMalfunctionErr, 0, nullptr);
      return;
    }
    bytes = std::move(*sized);
  }
  BlockBuffer* block = make_block_buffer(std::move(bytes));
  CFDictionaryRef attachments = attachments_for(out->keyframe);
  SampleBuffer* sample = make_sample_buffer(nullptr, block, description, attachments, done.presented);
  CFRelease(attachments);
  release(block);
  s.callback(s.output_refcon, done.refcon, 0, 0, ref<CMSampleBufferRef>(sample));
  release(sample);
}

void run_worker(Session* s) {
  base::set_thread_name("sim-vt-encoder");
  for (;;) {
    Job job;
    {
      std::unique_lock lock(s->lock);
      while (s->jobs.empty() && !s->invalidated) s->changed.wait_for(lock, std::chrono::milliseconds(50));
      if (s->invalidated) return;
      job = s->jobs.front();
      s->jobs.pop_front();
    }
    const EncoderControl c = control().get().encoder;
    if (c.delay.count() > 0) wait_sim(*s, c.delay);
    auto from = [&](const std::optional<std::uint64_t>& n) { return n && job.index >= *n; };
    if (from(c.stall_from_frame)) {
      s->held.push_back(job);
    } else if (from(c.error_from_frame)) {
      s->callback(s->output_refcon, job.refcon, c.error_status, 0, nullptr);
      finish(job);
    } else if (from(c.drop_from_frame) || c.drop_frames.count(job.index)) {
      s->callback(s->output_refcon, job.refcon, 0, kVTEncodeInfo_FrameDropped, nullptr);
      finish(job);
    } else {
      encode_one(*s, job, c);
    }
  }
}

void invalidate(Session& s) {
  if (s.worker.get_id() == std::this_thread::get_id()) {
    // The callback is still using the session: a Mac deadlocks here.
    std::fprintf(stderr, "macsim: a compression session invalidated or released from its own output callback\n");
    std::abort();
  }
  std::deque<Job> queued;
  {
    std::lock_guard lock(s.lock);
    if (s.invalidated) return;
    s.invalidated = true;
    queued.swap(s.jobs);
  }
  s.changed.notify_all();
  if (s.worker.joinable()) s.worker.join();
  if (control().get().encoder.late_callback) {
    std::optional<void*> late;
    if (!queued.empty()) late = queued.front().refcon;
    else if (!s.held.empty()) late = s.held.front().refcon;
    else if (!s.inside.empty()) late = s.inside.begin()->second.refcon;
    std::lock_guard lock(s.lock);
    s.late = late;
  }
  for (Job& j : queued) finish(j);
  for (Job& j : s.held) finish(j);
  s.held.clear();
  s.inside.clear();
  s.engine.reset();
  trace("call", "VTCompressionSessionInvalidate", {{"session", s.id}, {"dropped", queued.size()}});
}

void session_dealloc(id self, SEL) {
  auto* s = static_cast<Session*>(self);
  invalidate(*s);
  std::optional<void*> late;
  {
    std::lock_guard lock(s->lock);
    late = std::exchange(s->late, std::nullopt);
  }
  if (late) {
    // The latest a Mac could still call: once more, from a thread of its own, as the session goes.
    std::thread([s, refcon = *late] {
      base::set_thread_name("sim-vt-late");
      s->callback(s->output_refcon, refcon, 0, kVTEncodeInfo_FrameDropped, nullptr);
      trace("event", "late output callback", {{"session", s->id}});
    }).join();
  }
  for (auto& [key, value] : s->values) release(value);
  if (s->description) release(s->description);
  delete s;
}

}  // namespace

void define_video_toolbox_classes() {
  g_session = define_class("VTCompressionSession", "NSObject");
  add_method(g_session, "dealloc", imp(&session_dealloc), "v@:");
  for (StaticString* k : {&g_require_hardware, &g_low_latency, &g_real_time, &g_reordering, &g_profile,
                          &g_average_bitrate, &g_data_rate_limits, &g_max_keyframe_interval, &g_expected_frame_rate,
                          &g_speed_over_quality, &g_color_primaries, &g_transfer_function, &g_ycbcr_matrix,
                          &g_encoder_id, &g_using_hardware, &g_h264_high, &g_h264_main, &g_hevc_main,
                          &g_force_keyframe})
    k->isa = string_class();
}

}  // namespace macsim::detail

using namespace macsim::detail;

extern "C" {

#define MACSIM_EXPORT(c_name, key) const CFStringRef c_name = ref<CFStringRef>(&g_##key);
MACSIM_EXPORT(kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder, require_hardware)
MACSIM_EXPORT(kVTVideoEncoderSpecification_EnableLowLatencyRateControl, low_latency)
MACSIM_EXPORT(kVTCompressionPropertyKey_RealTime, real_time)
MACSIM_EXPORT(kVTCompressionPropertyKey_AllowFrameReordering, reordering)
MACSIM_EXPORT(kVTCompressionPropertyKey_ProfileLevel, profile)
MACSIM_EXPORT(kVTCompressionPropertyKey_AverageBitRate, average_bitrate)
MACSIM_EXPORT(kVTCompressionPropertyKey_DataRateLimits, data_rate_limits)
MACSIM_EXPORT(kVTCompressionPropertyKey_MaxKeyFrameInterval, max_keyframe_interval)
MACSIM_EXPORT(kVTCompressionPropertyKey_ExpectedFrameRate, expected_frame_rate)
MACSIM_EXPORT(kVTCompressionPropertyKey_PrioritizeEncodingSpeedOverQuality, speed_over_quality)
MACSIM_EXPORT(kVTCompressionPropertyKey_ColorPrimaries, color_primaries)
MACSIM_EXPORT(kVTCompressionPropertyKey_TransferFunction, transfer_function)
MACSIM_EXPORT(kVTCompressionPropertyKey_YCbCrMatrix, ycbcr_matrix)
MACSIM_EXPORT(kVTCompressionPropertyKey_EncoderID, encoder_id)
MACSIM_EXPORT(kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder, using_hardware)
MACSIM_EXPORT(kVTProfileLevel_H264_High_AutoLevel, h264_high)
MACSIM_EXPORT(kVTProfileLevel_H264_Main_AutoLevel, h264_main)
MACSIM_EXPORT(kVTProfileLevel_HEVC_Main_AutoLevel, hevc_main)
MACSIM_EXPORT(kVTEncodeFrameOptionKey_ForceKeyFrame, force_keyframe)
#undef MACSIM_EXPORT

CFTypeID VTCompressionSessionGetTypeID(void) {
  ensure_classes();
  return g_session->type_id;
}

OSStatus VTCompressionSessionCreate(CFAllocatorRef, std::int32_t width, std::int32_t height, CMVideoCodecType codec,
                                    CFDictionaryRef specification, CFDictionaryRef, CFAllocatorRef,
                                    VTCompressionOutputCallback callback, void* output_refcon,
                                    VTCompressionSessionRef* session_out) {
  const bool low_latency = flag(specification, kVTVideoEncoderSpecification_EnableLowLatencyRateControl);
  const bool hardware = flag(specification, kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder);
  const macsim::EncoderControl c = macsim::control().get().encoder;
  const bool known = codec == kCMVideoCodecType_H264 || codec == kCMVideoCodecType_HEVC;
  OSStatus result = 0;
  if (!session_out || !callback || width <= 0 || height <= 0 || width % 2 || height % 2) {
    result = kVTParameterErr;
  } else if (!known || c.refuse_codecs.count(codec_name(codec)) || (low_latency && c.refuse_low_latency)) {
    result = kVTCouldNotFindVideoEncoderErr;
  } else if (width > kMaxSide || height > kMaxSide ||
             (codec == kCMVideoCodecType_H264
                  ? std::int64_t{(width + 15) / 16} * ((height + 15) / 16) > kMaxH264Macroblocks
                  : std::int64_t{width} * height > kMaxHevcSamples)) {
    result = kVTCouldNotFindVideoEncoderErr;
  }
  nlohmann::json detail = {{"width", width}, {"height", height}, {"codec", known ? codec_name(codec) : "other"},
                           {"low_latency", low_latency}, {"require_hardware", hardware}, {"result", result}};
  if (result) {
    trace("call", "VTCompressionSessionCreate", detail);
    if (session_out) *session_out = nullptr;
    return result;
  }
  ensure_classes();
  auto* s = new Session(g_session);
  s->id = g_next_session.fetch_add(1);
  s->codec = codec;
  s->width = width;
  s->height = height;
  s->low_latency = low_latency;
  s->callback = callback;
  s->output_refcon = output_refcon;
  s->worker = std::thread(run_worker, s);
  detail["session"] = s->id;
  trace("call", "VTCompressionSessionCreate", detail);
  *session_out = ref<VTCompressionSessionRef>(s);
  return 0;
}

OSStatus VTSessionSetProperty(VTSessionRef session, CFStringRef key, CFTypeRef value) {
  Session* s = session_of(session);
  if (!s || !key) return kVTParameterErr;
  const std::string name = text_of(key, "VTSessionSetProperty");
  const macsim::EncoderControl c = macsim::control().get().encoder;
  OSStatus result;
  {
    std::lock_guard lock(s->lock);
    if (s->invalidated) {
      result = kVTInvalidSessionErr;
    } else if (c.refuse_properties.count(name)) {
      result = kVTPropertyNotSupportedErr;
    } else {
      EncoderSettings next = s->settings;
      bool rate_changed = false;
      result = apply_property(*s, name, value, next, rate_changed);
      if (result == 0) {
        s->settings = next;
        if (rate_changed && s->engine) s->reconfigure = true;
        objc_object*& kept = s->values[name];
        if (kept) release(kept);
        kept = retain(object(value));
      }
    }
  }
  trace("set", name, {{"session", s->id}, {"value", json_of(value)}, {"result", result}});
  return result;
}

OSStatus VTSessionCopyProperty(VTSessionRef session, CFStringRef key, CFAllocatorRef, void* value_out) {
  Session* s = session_of(session);
  if (!s || !key || !value_out) return kVTParameterErr;
  const std::string name = text_of(key, "VTSessionCopyProperty");
  CFTypeRef out = nullptr;
  if (name == g_encoder_id.text) {
    out = CFStringCreateWithCString(nullptr, s->codec == kCMVideoCodecType_HEVC ? "sim.x265" : "sim.x264",
                                    kCFStringEncodingUTF8);
  } else if (name == g_using_hardware.text) {
    out = macsim::control().get().encoder.software ? kCFBooleanFalse : kCFBooleanTrue;
  } else {
    std::lock_guard lock(s->lock);
    auto it = s->values.find(name);
    if (it != s->values.end()) out = CFRetain(it->second);
  }
  if (!out) return kVTPropertyNotSupportedErr;
  *static_cast<CFTypeRef*>(value_out) = out;
  return 0;
}

OSStatus VTCompressionSessionPrepareToEncodeFrames(VTCompressionSessionRef session) {
  Session* s = session_of(session);
  if (!s) return kVTParameterErr;
  OSStatus result = 0;
  {
    std::lock_guard lock(s->lock);
    if (s->invalidated) {
      result = kVTInvalidSessionErr;
    } else if (!ensure_engine_locked(*s)) {
      result = kVTVideoEncoderMalfunctionErr;
    }
  }
  trace("call", "VTCompressionSessionPrepareToEncodeFrames", {{"session", s->id}, {"result", result}});
  return result;
}

OSStatus VTCompressionSessionEncodeFrame(VTCompressionSessionRef session, CVImageBufferRef image, CMTime presented,
                                         CMTime, CFDictionaryRef options, void* frame_refcon,
                                         VTEncodeInfoFlags* flags_out) {
  if (flags_out) *flags_out = 0;
  Session* s = session_of(session);
  if (!s) return kVTParameterErr;
  PixelBuffer* buffer = pixel_buffer(image);
  const bool forced = flag(options, kVTEncodeFrameOptionKey_ForceKeyFrame);
  const std::set<std::uint64_t> drop_at_submit = drops_at_submit();
  OSStatus result = 0;
  std::uint64_t index = 0;
  bool dropped = false;
  {
    std::lock_guard lock(s->lock);
    if (s->invalidated) {
      result = kVTInvalidSessionErr;
    } else if (!buffer || buffer->width != static_cast<std::size_t>(s->width) ||
               buffer->height != static_cast<std::size_t>(s->height)) {
      result = kVTParameterErr;
    } else if (buffer->format != kCVPixelFormatType_32BGRA &&
               buffer->format != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
      result = kVTPixelTransferNotSupportedErr;
    } else if (!ensure_engine_locked(*s)) {
      result = kVTVideoEncoderMalfunctionErr;
    } else {
      index = s->submitted++;
      dropped = drop_at_submit.count(index) > 0;
      if (!dropped)
        s->jobs.push_back(Job{static_cast<PixelBuffer*>(retain(buffer)), presented, frame_refcon, forced, index});
    }
  }
  if (result == 0) {
    s->changed.notify_all();
    if (flags_out) *flags_out = dropped ? kVTEncodeInfo_FrameDropped : kVTEncodeInfo_Asynchronous;
  }
  trace("call", "VTCompressionSessionEncodeFrame",
        {{"session", s->id}, {"frame", index}, {"pts", presented.value}, {"forced", forced}, {"result", result},
         {"dropped", dropped}});
  return result;
}

void VTCompressionSessionInvalidate(VTCompressionSessionRef session) {
  if (Session* s = session_of(session)) invalidate(*s);
}

}  // extern "C"
