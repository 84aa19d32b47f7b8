#include "macos_host/apple/encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "host_core/test_pattern.hpp"
#include "macos_host/apple/commands.hpp"
#include "macos_host/apple/test_pattern.hpp"
#include "macos_host/apple/testing/apple_test.hpp"
#include "macos_host/apple/testing/pictures.hpp"
#include "macos_host/bitstream.hpp"
#include "macos_host/testing/decoder.hpp"
#include "transport/testing/manual_clock.hpp"

namespace macos_host::apple::encoder {
namespace {

using namespace std::chrono_literals;
using protocol::Codec;

std::vector<int> nal_types(Codec codec, const base::Bytes& access_unit) {
  std::vector<int> out;
  for (const base::ByteSpan u : bitstream::annex_b_nal_units(access_unit))
    out.push_back(codec == Codec::Hevc ? (u[0] >> 1) & 0x3F : u[0] & 0x1F);
  return out;
}

class EncoderTest : public testing::AppleTest {
 protected:
  static base::Result<std::unique_ptr<VtEncoder>, std::string> open(Codec codec, std::uint32_t w = 320,
                                                                     std::uint32_t h = 240, std::uint32_t kbps = 4000,
                                                                     transport::clock::MonotonicClock clock = {}) {
    return VtEncoder::open(EncoderSettings{w, h, 60'000, kbps, codec}, std::move(clock));
  }

  // Waits for the next encoded frame, or the encoder's failure.
  static base::Result<EncodedFrame, std::string> next(VtEncoder& e) {
    auto out = e.poll_output(10s);
    if (!out) return base::Err{out.error().text()};
    if (!*out) return base::Err{std::string("no frame within 10 s")};
    return std::move(**out);
  }

  // Submits `count` moving pictures, forcing the ones listed, and takes each output.
  static std::vector<EncodedFrame> encode(VtEncoder& e, int count, std::vector<int> forced = {}, int w = 320,
                                          int h = 240) {
    std::vector<EncodedFrame> out;
    for (int i = 0; i < count; ++i) {
      const capture::PixelFrame frame(testing::moving_nv12(w, h, i), 0);
      const bool force = std::find(forced.begin(), forced.end(), i) != forced.end();
      EXPECT_TRUE(e.submit(frame, 1000 + i * 16'667, force).ok()) << i;
      auto got = next(e);
      EXPECT_TRUE(got.ok()) << got.error();
      if (got) out.push_back(std::move(*got));
    }
    return out;
  }

  static std::vector<macsim::TraceEntry> traced(std::string_view name) {
    std::vector<macsim::TraceEntry> out;
    for (auto& e : macsim::trace())
      if (e.name == name) out.push_back(e);
    return out;
  }
};

struct StreamCase {
  const char* name;
  Codec codec;
  std::uint32_t width, height;
  bool bgra;  // from the test pattern, else moving NV12 pictures
  int profile;
  std::vector<int> sets;  // NAL types that lead a keyframe
};

class EncodedStreamTest : public EncoderTest, public ::testing::WithParamInterface<StreamCase> {};

// Both codecs, both input formats, two sizes: a stream that decodes exactly,
// with keyframes only where forced, each led by its parameter sets, tagged
// BT.709 in video range, in the profile asked for, with the picture's colours.
TEST_P(EncodedStreamTest, ForcedKeyframesDecodeAtTheSizeWithTheirTags) {
  const StreamCase& c = GetParam();
  transport::testing::ManualClock clock;
  test_pattern::TestPatternCapturer pattern(host_core::test_pattern::TestPattern(c.width, c.height), clock.clock(),
                                            std::nullopt);
  // The middle of each of the pattern's colour bars (its top eighth).
  std::vector<std::pair<int, int>> probes;
  for (int bar = 0; bar < 8; ++bar)
    probes.emplace_back(static_cast<int>(c.width) * (2 * bar + 1) / 16, static_cast<int>(c.height) / 16);
  macos_host::testing::Decoder decoder(c.codec, probes);
  ASSERT_TRUE(decoder.ok());
  auto encoder = open(c.codec, c.width, c.height, 8000);
  ASSERT_TRUE(encoder.ok()) << encoder.error();
  std::vector<testing::YCbCr> painted;
  for (int i = 0; i < 120; ++i) {
    capture::PixelFrame frame;
    if (c.bgra) {
      auto got = pattern.capture(0ms);
      ASSERT_TRUE(got.ok() && got->has_value());
      frame = (*got)->frame;
      if (i == 0)
        for (auto [x, y] : probes) painted.push_back(testing::bt709_video(testing::pixel_at(frame.buffer.get(), x, y)));
    } else {
      frame = capture::PixelFrame(testing::moving_nv12(c.width, c.height, i), 0);
    }
    const std::uint64_t capture_us = 5'000 + i * 16'667;
    ASSERT_TRUE((*encoder)->submit(frame, capture_us, i == 0 || i == 60).ok());
    auto out = next(**encoder);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->capture_us, capture_us);
    EXPECT_EQ(out->keyframe, i == 0 || i == 60) << i;
    const std::vector<int> types = nal_types(c.codec, out->data);
    const bool led_by_sets = types.size() > c.sets.size() && std::equal(c.sets.begin(), c.sets.end(), types.begin());
    EXPECT_EQ(led_by_sets, out->keyframe) << i;
    EXPECT_TRUE(decoder.send(out->data)) << i;
  }
  const auto pictures = decoder.drain();
  ASSERT_EQ(pictures.size(), 120u);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const auto& p = pictures[i];
    EXPECT_EQ(p.width, static_cast<int>(c.width));
    EXPECT_EQ(p.height, static_cast<int>(c.height));
    EXPECT_EQ(p.keyframe, i == 0 || i == 60) << i;
    EXPECT_EQ(p.color_primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(p.color_trc, AVCOL_TRC_BT709);
    EXPECT_EQ(p.colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(p.color_range, AVCOL_RANGE_MPEG);
  }
  EXPECT_EQ(decoder.profile(), c.profile);
  // The colours came through the BT.709 conversion and the encoder.
  for (std::size_t i = 0; i < painted.size(); ++i) {
    const auto& s = pictures[0].probes[i];
    EXPECT_TRUE(testing::near(testing::YCbCr{s.y, s.cb, s.cr}, painted[i], 6))
        << "bar " << i << ": " << testing::YCbCr{s.y, s.cb, s.cr} << " painted " << painted[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    CodecsAndSizes, EncodedStreamTest,
    ::testing::Values(StreamCase{"H264At720pFromNv12", Codec::H264, 1280, 720, false, FF_PROFILE_H264_HIGH, {7, 8}},
                      StreamCase{"H264At1366x1024FromBgra", Codec::H264, 1366, 1024, true, FF_PROFILE_H264_HIGH, {7, 8}},
                      StreamCase{"HevcAt720pFromBgra", Codec::Hevc, 1280, 720, true, FF_PROFILE_HEVC_MAIN, {32, 33, 34}},
                      StreamCase{"HevcAt1366x1024FromNv12", Codec::Hevc, 1366, 1024, false, FF_PROFILE_HEVC_MAIN,
                                 {32, 33, 34}}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST_F(EncoderTest, OpeningSetsThePropertiesInOrderAndSaysSo) {
  auto encoder = open(Codec::H264, 1280, 720, 6000);
  ASSERT_TRUE(encoder.ok()) << encoder.error();
  EXPECT_EQ((*encoder)->name(), "sim.x264");
  EXPECT_TRUE((*encoder)->low_latency());
  EXPECT_TRUE(lines_.wait_for_line(
      "encoder: sim.x264 1280x720: accepted profile, average bitrate, bitrate ceiling, long keyframe interval, "
      "expected frame rate, speed over quality, BT.709 primaries, BT.709 transfer, BT.709 matrix"));
  std::vector<std::pair<std::string, nlohmann::json>> set;
  for (const auto& e : macsim::trace())
    if (e.kind == "set") set.emplace_back(e.name, e.detail["value"]);
  const std::vector<std::pair<std::string, nlohmann::json>> want = {
      {"RealTime", true},
      {"AllowFrameReordering", false},
      {"ProfileLevel", "H264_High_AutoLevel"},
      {"AverageBitRate", 6'000'000},
      {"DataRateLimits", nlohmann::json::array({1'125'000, 1.0})},
      {"MaxKeyFrameInterval", 100'000},
      {"ExpectedFrameRate", 60.0},
      {"PrioritizeEncodingSpeedOverQuality", true},
      {"ColorPrimaries", "ITU_R_709_2"},
      {"TransferFunction", "ITU_R_709_2"},
      {"YCbCrMatrix", "ITU_R_709_2"},
  };
  EXPECT_EQ(set, want);
  const auto created = traced("VTCompressionSessionCreate");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].detail["low_latency"], true);
  EXPECT_EQ(created[0].detail["require_hardware"], true);
}

TEST_F(EncoderTest, SetBitrateReachesTheRunningEncoder) {
  auto encoder = open(Codec::H264);
  ASSERT_TRUE(encoder.ok());
  ASSERT_TRUE((*encoder)->set_bitrate(20000).ok());
  EXPECT_EQ((*encoder)->settings().bitrate_kbps, 20000u);
  const auto set = macsim::trace();
  auto last = [&](const char* key) {
    nlohmann::json v;
    for (const auto& e : set)
      if (e.kind == "set" && e.name == key) v = e.detail["value"];
    return v;
  };
  EXPECT_EQ(last("AverageBitRate"), 20'000'000);
  EXPECT_EQ(last("DataRateLimits"), nlohmann::json::array({3'750'000, 1.0}));
  // The encoder takes it with the next frame.
  encode(**encoder, 1);
  const auto reconfigured = traced("encoder reconfigured");
  ASSERT_EQ(reconfigured.size(), 1u);
  EXPECT_EQ(reconfigured[0].detail["bitrate_bps"], 20'000'000);
  EXPECT_EQ(reconfigured[0].detail["limit_bytes"], 3'750'000);
  EXPECT_EQ(reconfigured[0].detail["ok"], true);
}

// The rate follows a drop at once: on pictures of noise, the two seconds
// after a drop from 8000 to 2000 kbit/s stay within 1.5 times the new budget.
TEST_F(EncoderTest, ADroppedBitrateHoldsOnNoise) {
  for (Codec codec : {Codec::H264, Codec::Hevc}) {
    SCOPED_TRACE(codec == Codec::Hevc ? "hevc" : "h264");
    auto encoder = open(codec, 1280, 720, 8000);
    ASSERT_TRUE(encoder.ok()) << encoder.error();
    std::vector<capture::PixelFrame> noise;
    for (int i = 0; i < 8; ++i) noise.emplace_back(testing::noise_nv12(1280, 720, i), 0);
    std::size_t frame = 0;
    auto run = [&](int frames) {
      std::size_t bytes = 0;
      for (int i = 0; i < frames; ++i, ++frame) {
        EXPECT_TRUE((*encoder)->submit(noise[frame % noise.size()], frame * 16'667, frame == 0).ok());
        auto out = next(**encoder);
        EXPECT_TRUE(out.ok()) << out.error();
        if (out) bytes += out->data.size();
      }
      return bytes;
    };
    run(60);
    ASSERT_TRUE((*encoder)->set_bitrate(2000).ok());
    const std::size_t after = run(120);
    const std::size_t budget = 2000 * 1000 / 8 * 2;  // bytes in 2 s
    EXPECT_LE(after, budget * 3 / 2) << "after the drop: " << after << " bytes; "
                                     << traced("encoder reconfigured").back().detail.dump();
  }
}

TEST_F(EncoderTest, PresentationTimesOnlyGrow) {
  auto encoder = open(Codec::H264);
  ASSERT_TRUE(encoder.ok());
  for (std::uint64_t t : {1000, 1000, 999}) {
    ASSERT_TRUE((*encoder)->submit(capture::PixelFrame(testing::moving_nv12(320, 240, t), 0), t, false).ok());
    auto out = next(**encoder);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->capture_us, t);  // the capture time itself travels unchanged
  }
  std::vector<std::int64_t> pts;
  for (const auto& e : traced("VTCompressionSessionEncodeFrame")) pts.push_back(e.detail["pts"]);
  EXPECT_EQ(pts, (std::vector<std::int64_t>{1000, 1001, 1002}));
}

TEST_F(EncoderTest, APictureOfAnotherSizeIsRefusedAndFailsTheEncoder) {
  auto encoder = open(Codec::H264);
  ASSERT_TRUE(encoder.ok());
  auto refused = (*encoder)->submit(capture::PixelFrame(testing::moving_nv12(640, 480, 0), 0), 7, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "encoder failed: VTCompressionSessionEncodeFrame failed: OSStatus -12902 (kVTParameterErr)");
  EXPECT_EQ((*encoder)->frames_in_flight(), 0u);
  EXPECT_EQ((*encoder)->failure(), "failed: VTCompressionSessionEncodeFrame failed: OSStatus -12902 (kVTParameterErr)");
  auto polled = (*encoder)->poll_output(0ms);
  ASSERT_FALSE(polled.ok());
  EXPECT_EQ(polled.error().text(),
            "encoder failed: failed: VTCompressionSessionEncodeFrame failed: OSStatus -12902 (kVTParameterErr)");
}

TEST_F(EncoderTest, AV1AndOversizeStreamsAreRefused) {
  auto av1 = open(Codec::Av1);
  ASSERT_FALSE(av1.ok());
  EXPECT_EQ(av1.error(), "VideoToolbox has no AV1 encoder");
  auto wide = open(Codec::H264, 3'000'000'000u, 240);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error(), "the stream is too wide");
  auto tall = open(Codec::Hevc, 320, 3'000'000'000u);
  ASSERT_FALSE(tall.ok());
  EXPECT_EQ(tall.error(), "the stream is too tall");
}

// Each way the stand-in's encoder can misbehave, and what the encoder makes of it.
TEST_F(EncoderTest, InjectedFaults) {
  const std::string not_found =
      "OSStatus -12908 (kVTCouldNotFindVideoEncoderErr: no hardware encoder for this codec and size)";
  const std::string malfunction = "OSStatus -12911 (kVTVideoEncoderMalfunctionErr)";
  const std::string not_supported = "OSStatus -12900 (kVTPropertyNotSupportedErr)";
  struct Case {
    const char* name;
    Codec codec;
    std::function<void(macsim::EncoderControl&)> control;
    // Runs the encoder the control was made for; what it came to.
    std::function<std::string(EncoderTest&, transport::testing::ManualClock&)> run;
    std::string want;
  };
  using Clock = transport::testing::ManualClock;
  const auto open_text = [](Codec codec) {
    return [codec](EncoderTest&, Clock&) -> std::string {
      auto e = open(codec);
      return e.ok() ? "opened " + (*e)->name() : e.error();
    };
  };
  const auto probe_text = [](Codec codec) {
    return [codec](EncoderTest&, Clock&) -> std::string {
      auto p = probe_codec(codec, 1920, 1080, 8000);
      return p.ok() ? *p : "refused: " + p.error();
    };
  };
  // The first failure polling meets after `frames` submitted frames.
  const auto poll_failure = [](Codec codec, int frames) {
    return [codec, frames](EncoderTest&, Clock& clock) -> std::string {
      auto e = open(codec, 320, 240, 4000, clock.clock());
      if (!e) return e.error();
      for (int i = 0; i < frames; ++i)
        if (!(*e)->submit(capture::PixelFrame(testing::moving_nv12(320, 240, i), 0), 100 + i, i == 0).ok())
          return "refused";
      for (int i = 0; i < frames + 1; ++i) {
        auto out = (*e)->poll_output(10s);
        if (!out) return fmt::format("{} then {}", i, out.error().text());
      }
      return "no failure";
    };
  };
  const auto counts_after = [](Codec codec, int frames, std::vector<int> forced) {
    return [=](EncoderTest&, Clock&) -> std::string {
      auto e = open(codec);
      if (!e) return e.error();
      int out = 0;
      for (int i = 0; i < frames; ++i) {
        const bool force = std::find(forced.begin(), forced.end(), i) != forced.end();
        if (!(*e)->submit(capture::PixelFrame(testing::moving_nv12(320, 240, i), 0), 100 + i, force).ok())
          return "refused";
        // Each frame has come out, or been dropped, once nothing is inside.
        for (int tries = 0; tries < 1000 && (*e)->frames_in_flight() > 0; ++tries)
          if (auto got = (*e)->poll_output(10ms); got && *got) ++out;
      }
      while (auto got = (*e)->poll_output(0ms)) {
        if (!*got) break;
        ++out;
      }
      const Counts c = (*e)->counts();
      return fmt::format("out {} dropped {} missed {} inside {}", out, c.dropped, c.forced_missed, c.pending);
    };
  };
  // Frames decode, and keyframes hold their parameter sets once.
  const auto decodes = [](Codec codec, int frames) {
    return [=](EncoderTest&, Clock&) -> std::string {
      auto e = open(codec);
      if (!e) return e.error();
      macos_host::testing::Decoder decoder(codec);
      int sps = 0;
      for (const EncodedFrame& f : encode(**e, frames, {0, 3})) {
        const auto types = nal_types(codec, f.data);
        sps += static_cast<int>(std::count(types.begin(), types.end(), codec == Codec::Hevc ? 33 : 7));
        decoder.send(f.data);
      }
      return fmt::format("{} pictures, {} SPS", decoder.drain().size(), sps);
    };
  };

  const Case cases[] = {
      {"no H.264 encoder", Codec::H264, [](auto& c) { c.refuse_codecs = {"avc1"}; }, open_text(Codec::H264),
       "cannot create a hardware h264 encoder at 320x240: " + not_found},
      {"no HEVC encoder", Codec::Hevc, [](auto& c) { c.refuse_codecs = {"hvc1"}; }, open_text(Codec::Hevc),
       "cannot create a hardware hevc encoder at 320x240: " + not_found},
      {"H.264 without low latency", Codec::H264, [](auto& c) { c.refuse_low_latency = true; }, probe_text(Codec::H264),
       "sim.x264, without low-latency rate control"},
      {"HEVC never asks for low latency first", Codec::Hevc, [](auto& c) { c.refuse_low_latency = true; },
       probe_text(Codec::Hevc), "sim.x265, without low-latency rate control"},
      {"real time refused", Codec::H264, [](auto& c) { c.refuse_properties = {"RealTime"}; }, open_text(Codec::H264),
       "the encoder refused real-time: " + not_supported},
      {"reordering refused", Codec::Hevc, [](auto& c) { c.refuse_properties = {"AllowFrameReordering"}; },
       open_text(Codec::Hevc), "the encoder refused frame reordering off: " + not_supported},
      {"an optional property refused", Codec::H264, [](auto& c) { c.refuse_properties = {"ExpectedFrameRate"}; },
       open_text(Codec::H264), "opened sim.x264"},
      {"software", Codec::H264, [](auto& c) { c.software = true; }, open_text(Codec::H264),
       "VideoToolbox picked a software encoder"},
      {"errors from frame 2", Codec::H264, [](auto& c) { c.error_from_frame = 2; }, poll_failure(Codec::H264, 3),
       "2 then encoder failed: failed: encoding a frame failed: " + malfunction},
      {"another error status", Codec::Hevc,
       [](auto& c) {
         c.error_from_frame = 0;
         c.error_status = -12915;
       },
       poll_failure(Codec::Hevc, 2),
       "0 then encoder failed: failed: encoding a frame failed: OSStatus -12915 (kVTVideoEncoderNotAvailableNowErr)"},
      {"drops from frame 1", Codec::H264, [](auto& c) { c.drop_from_frame = 1; }, counts_after(Codec::H264, 4, {0}),
       "out 1 dropped 3 missed 0 inside 0"},
      {"force ignored", Codec::H264, [](auto& c) { c.ignore_force = true; }, counts_after(Codec::H264, 5, {0, 2, 4}),
       "out 5 dropped 0 missed 2 inside 0"},
      {"2-byte lengths", Codec::H264, [](auto& c) { c.nal_length_size = 2; }, decodes(Codec::H264, 6),
       "6 pictures, 2 SPS"},
      {"inline parameter sets", Codec::Hevc, [](auto& c) { c.inline_parameter_sets = true; }, decodes(Codec::Hevc, 6),
       "6 pictures, 2 SPS"},
      {"no PPS", Codec::H264, [](auto& c) { c.no_pps = true; }, poll_failure(Codec::H264, 1),
       "0 then encoder failed: failed: the encoder's format description has no PPS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    change([&](macsim::Control& m) { c.control(m.encoder); });
    Clock clock;
    EXPECT_EQ(c.run(*this, clock), c.want);
    restart_mac();
  }
  EXPECT_TRUE(lines_.wait_for_line(
      "encoder: sim.x264 320x240: accepted profile, average bitrate, bitrate ceiling, long keyframe interval, speed "
      "over quality, BT.709 primaries, BT.709 transfer, BT.709 matrix; refused expected frame rate (" +
      not_supported + ")"));
  EXPECT_TRUE(lines_.wait_for_line("encoder: without low-latency rate control (cannot create a hardware h264 encoder at "
                                   "1920x1080: " + not_found + ")"));
  EXPECT_TRUE(lines_.wait_for_line("encoder: a forced keyframe came out as a delta frame"));
}

// The output callback on its own, fed samples a session made: how forced
// keyframes that came out as delta frames are counted, and which failure stays.
TEST_F(EncoderTest, TheOutputCallbackCountsMissedKeyframesAndKeepsTheFirstFailure) {
  struct Collected {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ffi::Owned<CMSampleBufferRef>> samples;
  } collected;
  const VTCompressionOutputCallback collect = [](void* ref, void*, OSStatus, VTEncodeInfoFlags, CMSampleBufferRef s) {
    auto* c = static_cast<Collected*>(ref);
    std::lock_guard lock(c->mutex);
    c->samples.push_back(ffi::Owned<CMSampleBufferRef>::retain(s));
    c->changed.notify_all();
  };
  VTCompressionSessionRef made = nullptr;
  ASSERT_EQ(VTCompressionSessionCreate(nullptr, 320, 240, kCMVideoCodecType_H264, nullptr, nullptr, nullptr, collect,
                                       &collected, &made),
            0);
  auto session = ffi::Owned<VTCompressionSessionRef>::adopt(made);
  ASSERT_EQ(VTSessionSetProperty(made, kVTCompressionPropertyKey_RealTime, kCFBooleanTrue), 0);  // no look-ahead
  for (int i = 0; i < 2; ++i) {
    auto picture = testing::moving_nv12(320, 240, i);
    ASSERT_EQ(VTCompressionSessionEncodeFrame(made, picture.get(), CMTimeMake(i, 60), kCMTimeInvalid, nullptr,
                                              nullptr, nullptr),
              0);
  }
  {
    std::unique_lock lock(collected.mutex);
    ASSERT_TRUE(collected.changed.wait_for(lock, 10s, [&] { return collected.samples.size() == 2; }));
  }
  VTCompressionSessionInvalidate(made);
  CMSampleBufferRef keyframe = collected.samples[0].get();
  CMSampleBufferRef delta = collected.samples[1].get();

  transport::testing::ManualClock clock;
  Shared shared(Codec::H264, clock.clock());
  for (std::uint64_t t : {100, 200, 250, 300, 400}) shared.inner.state.submitted(t);
  shared.inner.forced = {100, 200, 300};
  const auto as_ref = [](std::uint64_t t) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(t)); };
  // A delta frame retires every forced frame at or before it: one miss.
  output_callback(&shared, as_ref(250), 0, 0, delta);
  EXPECT_EQ(shared.inner.forced_missed, 1u);
  EXPECT_EQ(shared.inner.forced, std::deque<std::uint64_t>{300});
  // A keyframe retires its own without a miss; a frame with nothing forced before it counts nothing.
  output_callback(&shared, as_ref(300), 0, 0, keyframe);
  output_callback(&shared, as_ref(400), 0, 0, delta);
  EXPECT_EQ(shared.inner.forced_missed, 1u);
  EXPECT_TRUE(shared.inner.forced.empty());
  EXPECT_EQ(shared.inner.state.queued(), 3u);
  // A dropped frame counts when it was inside; the first error stays.
  output_callback(&shared, as_ref(100), 0, kVTEncodeInfo_FrameDropped, nullptr);
  output_callback(&shared, as_ref(999), 0, kVTEncodeInfo_FrameDropped, nullptr);
  EXPECT_EQ(shared.inner.state.dropped_count(), 1u);
  output_callback(&shared, as_ref(200), -12911, 0, nullptr);
  output_callback(&shared, as_ref(200), -12915, 0, nullptr);
  EXPECT_EQ(shared.inner.state.failure(), "failed: encoding a frame failed: OSStatus -12911 (kVTVideoEncoderMalfunctionErr)");
  EXPECT_EQ(shared.inner.state.pending(), 0u);
  EXPECT_TRUE(lines_.wait_for_line("encoder: a forced keyframe came out as a delta frame"));
}

// A forced frame the encoder drops, at submit or on its own thread, passes
// its keyframe on: the caller asked once and is not asked again.
TEST_F(EncoderTest, AForcedFrameThatIsDroppedPassesItsKeyframeOn) {
  struct Case {
    const char* name;
    std::function<void(macsim::EncoderControl&)> control;
  };
  const Case cases[] = {
      {"dropped at submit", [](auto& c) { c.drop_at_submit = {2}; }},
      {"dropped in the callback", [](auto& c) { c.drop_frames = {2}; }},
  };
  for (Codec codec : {Codec::H264, Codec::Hevc}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", codec == Codec::Hevc ? "hevc" : "h264", c.name));
      change([&](macsim::Control& m) { c.control(m.encoder); });
      auto encoder = open(codec);
      ASSERT_TRUE(encoder.ok()) << encoder.error();
      std::vector<std::pair<std::uint64_t, bool>> out;  // capture time, keyframe
      for (int i = 0; i < 8; ++i) {
        const std::uint64_t t = 1000 + i * 16'667;
        ASSERT_TRUE((*encoder)->submit(capture::PixelFrame(testing::moving_nv12(320, 240, i), 0), t, i == 0 || i == 2).ok());
        for (int tries = 0; tries < 1000 && (*encoder)->frames_in_flight() > 0; ++tries)
          if (auto got = (*encoder)->poll_output(10ms); got && *got) out.emplace_back((*got)->capture_us, (*got)->keyframe);
      }
      while (auto got = (*encoder)->poll_output(0ms)) {
        if (!*got) break;
        out.emplace_back((*got)->capture_us, (*got)->keyframe);
      }
      std::vector<std::pair<std::uint64_t, bool>> want;
      for (int i : {0, 1, 3, 4, 5, 6, 7}) want.emplace_back(1000 + i * 16'667, i == 0 || i == 3);
      EXPECT_EQ(out, want);
      const Counts counts = (*encoder)->counts();
      EXPECT_EQ(counts.dropped, 1u);
      EXPECT_EQ(counts.forced_missed, 0u);
      // The stand-in was asked for a keyframe once more, for the frame after the drop.
      std::vector<std::uint64_t> forced;
      for (const auto& e : traced("VTCompressionSessionEncodeFrame"))
        if (e.detail["forced"] == true) forced.push_back(e.detail["frame"]);
      EXPECT_EQ(forced, (std::vector<std::uint64_t>{0, 2, 3}));
      encoder->reset();
      restart_mac();
    }
  }
  for (const std::string& line : lines_.lines()) EXPECT_NE(line, "encoder: a forced keyframe came out as a delta frame");
}

// The output callback on its own: a forced frame that is dropped, or fails,
// leaves `forced` and owes the next frame a keyframe; a plain one owes none.
TEST_F(EncoderTest, AForcedFrameThatNeverCameOutOwesTheNextFrameItsKeyframe) {
  const auto as_ref = [](std::uint64_t t) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(t)); };
  struct Case {
    const char* name;
    OSStatus status;
    VTEncodeInfoFlags flags;
  };
  for (const Case& c : {Case{"dropped", 0, kVTEncodeInfo_FrameDropped}, Case{"failed", -12911, 0}}) {
    SCOPED_TRACE(c.name);
    transport::testing::ManualClock clock;
    Shared shared(Codec::H264, clock.clock());
    for (std::uint64_t t : {100, 200}) shared.inner.state.submitted(t);
    shared.inner.forced = {200};
    output_callback(&shared, as_ref(100), c.status, c.flags, nullptr);
    EXPECT_FALSE(shared.inner.state.take_keyframe_owed());
    output_callback(&shared, as_ref(200), c.status, c.flags, nullptr);
    EXPECT_TRUE(shared.inner.forced.empty());
    EXPECT_TRUE(shared.inner.state.take_keyframe_owed());
    EXPECT_EQ(shared.inner.forced_missed, 0u);
  }
}

// The stand-in calls back once more, for a frame still inside, as the
// session goes: the encoder's state is still there to take it.
TEST_F(EncoderTest, ALateCallbackAfterTeardownIsHarmless) {
  change([](macsim::Control& c) {
    c.encoder.stall_from_frame = 1;
    c.encoder.late_callback = true;
  });
  auto encoder = open(Codec::H264);
  ASSERT_TRUE(encoder.ok());
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE((*encoder)->submit(capture::PixelFrame(testing::moving_nv12(320, 240, i), 0), 100 + i, i == 0).ok());
  ASSERT_TRUE(next(**encoder).ok());
  EXPECT_EQ((*encoder)->frames_in_flight(), 1u);
  encoder->reset();
  EXPECT_EQ(traced("late output callback").size(), 1u);
  const auto invalidated = traced("VTCompressionSessionInvalidate");
  ASSERT_EQ(invalidated.size(), 1u);
  EXPECT_LT(invalidated[0].seq, traced("late output callback")[0].seq);
}

// The stand-in's rate holds per second of frames: H.264 and HEVC opened for
// 60 frames a second and fed 60 or 30, on pictures rich enough that the rate
// control, not the pictures, decides. Measured after the first second.
TEST_F(EncoderTest, TheRateHoldsPerSecondAtSixtyAndThirtyFramesASecond) {
  constexpr std::uint32_t kKbps = 3000;
  for (Codec codec : {Codec::H264, Codec::Hevc}) {
    for (int fps : {60, 30}) {
      SCOPED_TRACE(fmt::format("{} at {} frames a second", codec == Codec::Hevc ? "hevc" : "h264", fps));
      auto encoder = open(codec, 640, 360, kKbps);
      ASSERT_TRUE(encoder.ok()) << encoder.error();
      std::vector<capture::PixelFrame> noise;
      for (int i = 0; i < 8; ++i) noise.emplace_back(testing::noise_nv12(640, 360, i), 0);
      const std::uint64_t interval_us = 1'000'000 / fps;
      std::size_t bytes = 0;
      for (int i = 0; i < 4 * fps; ++i) {
        ASSERT_TRUE((*encoder)->submit(noise[i % noise.size()], 1000 + i * interval_us, i == 0).ok());
        auto out = next(**encoder);
        ASSERT_TRUE(out.ok()) << out.error();
        if (i >= fps) bytes += out->data.size();
      }
      const double kbps = static_cast<double>(bytes) * 8 / 1000 / 3;
      EXPECT_NEAR(kbps, kKbps, kKbps * 0.25);
      encoder->reset();
      noise.clear();
      restart_mac();
    }
  }
}

// Rate changes reach the running encoder: H.264 keeps its stream, HEVC
// (whose library cannot change a running encoder's rate) begins anew with a
// keyframe nobody asked for, traced as such; no other keyframe comes.
TEST_F(EncoderTest, KeyframesAcrossRateChanges) {
  struct Case {
    Codec codec;
    std::size_t unrequested;
  };
  for (const Case& c : {Case{Codec::H264, 0}, Case{Codec::Hevc, 8}}) {
    SCOPED_TRACE(c.codec == Codec::Hevc ? "hevc" : "h264");
    auto encoder = open(c.codec, 320, 240, 4000);
    ASSERT_TRUE(encoder.ok());
    std::size_t keyframes = 0;
    for (int i = 0; i < 90; ++i) {
      if (i % 10 == 5 && i < 85) {
        ASSERT_TRUE((*encoder)->set_bitrate(i % 20 == 5 ? 2000 : 4000).ok());
      }
      ASSERT_TRUE((*encoder)->submit(capture::PixelFrame(testing::moving_nv12(320, 240, i), 0), 1000 + i * 16'667, i == 0).ok());
      auto out = next(**encoder);
      ASSERT_TRUE(out.ok()) << out.error();
      keyframes += out->keyframe;
    }
    const auto unrequested = traced("unrequested keyframe");
    EXPECT_EQ(unrequested.size(), c.unrequested);
    for (const auto& e : unrequested) EXPECT_EQ(e.detail["reason"], "rate change");
    EXPECT_EQ(traced("encoder reconfigured").size(), 8u);
    EXPECT_EQ(keyframes, 1 + c.unrequested);
    encoder->reset();
    restart_mac();
  }
}

TEST_F(EncoderTest, AStalledEncoderFailsAfterTwoSecondsOfTheClock) {
  change([](macsim::Control& c) { c.encoder.stall_from_frame = 1; });
  transport::testing::ManualClock clock(50'000);
  auto encoder = open(Codec::H264, 320, 240, 4000, clock.clock());
  ASSERT_TRUE(encoder.ok());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE((*encoder)->submit(capture::PixelFrame(testing::moving_nv12(320, 240, i), 0), 100 + i, i == 0).ok());
  // The frame before the stall is still handed out.
  auto first = next(**encoder);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->capture_us, 100u);
  EXPECT_EQ((*encoder)->frames_in_flight(), 2u);
  auto quiet = (*encoder)->poll_output(0ms);  // starts the stall clock
  ASSERT_TRUE(quiet.ok());
  clock.advance(1'999'999us);
  EXPECT_TRUE((*encoder)->poll_output(0ms).ok());
  EXPECT_FALSE((*encoder)->failure());
  clock.advance(1us);
  auto stalled = (*encoder)->poll_output(0ms);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().text(), "encoder failed: stalled: encoder made no progress for 2.0 s (2 frames inside)");
  EXPECT_EQ((*encoder)->failure(), "stalled: encoder made no progress for 2.0 s (2 frames inside)");
}

TEST_F(EncoderTest, AnEncodeDelayHoldsTheFrameOnTheMacsClock) {
  change([](macsim::Control& c) {
    c.encoder.delay = std::chrono::milliseconds(30'000);
    c.time_scale = 1000;  // 30 s of the Mac's clock in 30 ms
  });
  auto encoder = open(Codec::Hevc);
  ASSERT_TRUE(encoder.ok());
  const auto before = ffi::now();
  ASSERT_TRUE((*encoder)->submit(capture::PixelFrame(testing::moving_nv12(320, 240, 0), 0), 9, true).ok());
  auto out = next(**encoder);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_GE(ffi::now() - before, 30s);
}

TEST_F(EncoderTest, ProbingFitsTheSizeIntoTheHardwaresLimits) {
  struct Case {
    std::uint32_t width, height, want_width, want_height;
  };
  const Case cases[] = {
      {5120, 2880, 4096, 2304}, {1668, 2388, 1668, 2388}, {3000, 5000, 2304, 3840},
      {0, 0, 2, 2},             {1367, 1025, 1366, 1024}, {100'000, 10, 4096, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe_size(c.width, c.height), std::make_pair(c.want_width, c.want_height)) << c.width << "x" << c.height;
    auto probed = probe_codec(Codec::H264, c.width, c.height, 8000);
    ASSERT_TRUE(probed.ok()) << probed.error();
    EXPECT_EQ(*probed, "sim.x264");
    const auto created = traced("VTCompressionSessionCreate");
    ASSERT_FALSE(created.empty());
    EXPECT_EQ(created.back().detail["width"], c.want_width);
    EXPECT_EQ(created.back().detail["height"], c.want_height);
  }
  const Codec all[] = {Codec::Av1, Codec::Hevc, Codec::H264};
  const auto results = commands::probe_all(all, 2560, 1600, 8000);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].first, Codec::Av1);
  EXPECT_EQ(results[0].second.error(), "VideoToolbox has no AV1 encoder");
  EXPECT_EQ(results[1].first, Codec::Hevc);
  EXPECT_EQ(*results[1].second, "sim.x265, without low-latency rate control");
  EXPECT_EQ(results[2].first, Codec::H264);
  EXPECT_EQ(*results[2].second, "sim.x264");
  EXPECT_EQ(macsim::live_objects().count("VTCompressionSession"), 0u);  // each probe closed its encoder
}


// Each failure names the call and the status; the encoder's own codes by name.
TEST(StatusText, NamesTheEncodersCodes) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {-12915, "OSStatus -12915 (kVTVideoEncoderNotAvailableNowErr)"},
      {-12911, "OSStatus -12911 (kVTVideoEncoderMalfunctionErr)"},
      {-12908, "OSStatus -12908 (kVTCouldNotFindVideoEncoderErr: no hardware encoder for this codec and size)"},
      {-12905, "OSStatus -12905 (kVTPixelTransferNotSupportedErr)"},
      {-12904, "OSStatus -12904 (kVTAllocationFailedErr)"},
      {-12903, "OSStatus -12903 (kVTInvalidSessionErr)"},
      {-12902, "OSStatus -12902 (kVTParameterErr)"},
      {-12901, "OSStatus -12901 (kVTPropertyReadOnlyErr)"},
      {-12900, "OSStatus -12900 (kVTPropertyNotSupportedErr)"},
      {-12906, "OSStatus -12906"},
      {-50, "OSStatus -50"},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(ffi::status_text(status), want);
  EXPECT_TRUE(ffi::check(0, "VTCompressionSessionPrepareToEncodeFrames").ok());
  EXPECT_EQ(ffi::check(-12902, "VTCompressionSessionPrepareToEncodeFrames").error(),
            "VTCompressionSessionPrepareToEncodeFrames failed: OSStatus -12902 (kVTParameterErr)");
}

}  // namespace
}  // namespace macos_host::apple::encoder
