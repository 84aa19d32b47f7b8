#include "macsim/video_toolbox.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "macsim/control.hpp"
#include "macsim/testing/main_thread.hpp"

namespace macsim {
namespace {

using namespace std::chrono_literals;

struct Output {
  void* frame_reference = nullptr;
  OSStatus status = 0;
  VTEncodeInfoFlags flags = 0;
  bool sample = false;
  bool not_sync = false;
  std::size_t bytes = 0;
  std::thread::id thread;
};

struct Outputs {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Output> seen;  // guarded by mutex

  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return seen.size() >= n; });
  }
};

void record(void* outputs, void* frame_reference, OSStatus status, VTEncodeInfoFlags flags, CMSampleBufferRef sample) {
  Output o{frame_reference, status, flags, sample != nullptr, false, 0, std::this_thread::get_id()};
  if (sample) {
    CFArrayRef a = CMSampleBufferGetSampleAttachmentsArray(sample, false);
    const void* v = CFDictionaryGetValue(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(a, 0)),
                                         kCMSampleAttachmentKey_NotSync);
    o.not_sync = v && CFBooleanGetValue(static_cast<CFBooleanRef>(v));
    o.bytes = CMBlockBufferGetDataLength(CMSampleBufferGetDataBuffer(sample));
  }
  auto* all = static_cast<Outputs*>(outputs);
  {
    std::lock_guard lock(all->mutex);
    all->seen.push_back(o);
  }
  all->changed.notify_all();
}

CVPixelBufferRef picture(std::size_t w, std::size_t h, OSType format = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
  CVPixelBufferRef b = nullptr;
  CVPixelBufferCreate(nullptr, w, h, format, nullptr, &b);
  CVPixelBufferLockBaseAddress(b, 0);
  std::memset(CVPixelBufferGetBaseAddress(b), 100, CVPixelBufferGetDataSize(b));
  CVPixelBufferUnlockBaseAddress(b, 0);
  return b;
}

class VideoToolboxTest : public ::testing::Test {
 protected:
  void SetUp() override { control().reset(); }
  void TearDown() override {
    if (session_) {
      VTCompressionSessionInvalidate(session_);
      CFRelease(session_);
    }
    EXPECT_EQ(testing::leftovers(), "");
  }

  OSStatus create(CMVideoCodecType codec = kCMVideoCodecType_H264, std::int32_t w = 160, std::int32_t h = 120) {
    return VTCompressionSessionCreate(nullptr, w, h, codec, nullptr, nullptr, nullptr, &record, &outputs_, &session_);
  }

  Outputs outputs_;
  VTCompressionSessionRef session_ = nullptr;
};

// What the session makes of each property value: accepted, of the wrong
// type, read only, unknown.
TEST_F(VideoToolboxTest, PropertiesAreCheckedByTypeAndKey) {
  ASSERT_EQ(create(), 0);
  const std::int32_t small = 2000;
  const std::int64_t big = 2'000'000;
  const double rate = 60;
  CFNumberRef int32 = CFNumberCreate(nullptr, kCFNumberSInt32Type, &small);
  CFNumberRef int64 = CFNumberCreate(nullptr, kCFNumberSInt64Type, &big);
  CFNumberRef float64 = CFNumberCreate(nullptr, kCFNumberFloat64Type, &rate);
  const void* limits_values[] = {int64, float64};
  CFArrayRef limits = CFArrayCreate(nullptr, limits_values, 2, &kCFTypeArrayCallBacks);
  struct Case {
    CFStringRef key;
    CFTypeRef value;
    OSStatus want;
  };
  const Case cases[] = {
      {kVTCompressionPropertyKey_AverageBitRate, int64, 0},
      {kVTCompressionPropertyKey_AverageBitRate, int32, kVTParameterErr},
      {kVTCompressionPropertyKey_AverageBitRate, float64, kVTParameterErr},
      {kVTCompressionPropertyKey_ExpectedFrameRate, float64, 0},
      {kVTCompressionPropertyKey_ExpectedFrameRate, int64, kVTParameterErr},
      {kVTCompressionPropertyKey_DataRateLimits, limits, 0},
      {kVTCompressionPropertyKey_DataRateLimits, int64, kVTParameterErr},
      {kVTCompressionPropertyKey_RealTime, kCFBooleanTrue, 0},
      {kVTCompressionPropertyKey_RealTime, int64, kVTParameterErr},
      {kVTCompressionPropertyKey_ProfileLevel, kVTProfileLevel_H264_High_AutoLevel, 0},
      {kVTCompressionPropertyKey_ProfileLevel, kVTProfileLevel_HEVC_Main_AutoLevel, kVTParameterErr},
      {kVTCompressionPropertyKey_YCbCrMatrix, kCVImageBufferYCbCrMatrix_ITU_R_709_2, 0},
      {kVTCompressionPropertyKey_YCbCrMatrix, CFSTR("ITU_R_601_4"), kVTParameterErr},
      {kVTCompressionPropertyKey_EncoderID, CFSTR("mine"), kVTPropertyReadOnlyErr},
      {CFSTR("NoSuchProperty"), kCFBooleanTrue, kVTPropertyNotSupportedErr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VTSessionSetProperty(session_, c.key, c.value), c.want) << CFStringGetCStringPtr(c.key, kCFStringEncodingUTF8);
  CFTypeRef kept = nullptr;
  ASSERT_EQ(VTSessionCopyProperty(session_, kVTCompressionPropertyKey_AverageBitRate, nullptr, &kept), 0);
  EXPECT_TRUE(CFEqual(kept, int64));
  CFRelease(kept);
  CFTypeRef name = nullptr;
  ASSERT_EQ(VTSessionCopyProperty(session_, kVTCompressionPropertyKey_EncoderID, nullptr, &name), 0);
  EXPECT_STREQ(CFStringGetCStringPtr(static_cast<CFStringRef>(name), kCFStringEncodingUTF8), "sim.x264");
  CFRelease(name);
  control().change([](Control& c) { c.encoder.refuse_properties = {"RealTime"}; });
  EXPECT_EQ(VTSessionSetProperty(session_, kVTCompressionPropertyKey_RealTime, kCFBooleanTrue), kVTPropertyNotSupportedErr);
  VTCompressionSessionInvalidate(session_);
  EXPECT_EQ(VTSessionSetProperty(session_, kVTCompressionPropertyKey_AverageBitRate, int64), kVTInvalidSessionErr);
  for (CFTypeRef o : {static_cast<CFTypeRef>(int32), static_cast<CFTypeRef>(int64), static_cast<CFTypeRef>(float64),
                      static_cast<CFTypeRef>(limits)})
    CFRelease(o);
}

TEST_F(VideoToolboxTest, CreationRefusesWhatNoHardwareEncodes) {
  struct Case {
    CMVideoCodecType codec;
    std::int32_t w, h;
    OSStatus want;
  };
  const Case cases[] = {
      {kCMVideoCodecType_H264, 4096, 2304, 0},
      {kCMVideoCodecType_H264, 4098, 2304, kVTCouldNotFindVideoEncoderErr},  // more macroblocks than level 5.2
      {kCMVideoCodecType_HEVC, 8192, 4320, 0},
      {kCMVideoCodecType_HEVC, 8194, 64, kVTCouldNotFindVideoEncoderErr},
      {0x61763031 /* 'av01' */, 640, 480, kVTCouldNotFindVideoEncoderErr},
      {kCMVideoCodecType_H264, 641, 480, kVTParameterErr},
      {kCMVideoCodecType_H264, 0, 480, kVTParameterErr},
  };
  for (const Case& c : cases) {
    VTCompressionSessionRef s = nullptr;
    EXPECT_EQ(VTCompressionSessionCreate(nullptr, c.w, c.h, c.codec, nullptr, nullptr, nullptr, &record, &outputs_, &s),
              c.want)
        << c.w << "x" << c.h;
    if (s) CFRelease(s);  // releasing invalidates
  }
}

// Frames come out on the session's own thread with their references, in
// order; a buffer of the wrong size or format is refused at once; nothing
// comes after Invalidate returns.
TEST_F(VideoToolboxTest, FramesComeOutOnTheSessionsThread) {
  ASSERT_EQ(create(), 0);
  ASSERT_EQ(VTSessionSetProperty(session_, kVTCompressionPropertyKey_RealTime, kCFBooleanTrue), 0);
  CFDictionaryRef force = nullptr;
  {
    const void* keys[] = {kVTEncodeFrameOptionKey_ForceKeyFrame};
    const void* values[] = {kCFBooleanTrue};
    force = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  }
  for (std::uintptr_t i = 1; i <= 4; ++i) {
    CVPixelBufferRef b = picture(160, 120);
    VTEncodeInfoFlags flags = 0;
    ASSERT_EQ(VTCompressionSessionEncodeFrame(session_, b, CMTimeMake(static_cast<CMTimeValue>(i), 60), kCMTimeInvalid,
                                              i == 3 ? force : nullptr, reinterpret_cast<void*>(i * 100), &flags),
              0);
    EXPECT_EQ(flags, kVTEncodeInfo_Asynchronous);
    CVPixelBufferRelease(b);  // the session keeps its own reference while it needs one
  }
  CVPixelBufferRef wrong_size = picture(320, 240);
  CVPixelBufferRef wrong_format = picture(160, 120, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  EXPECT_EQ(VTCompressionSessionEncodeFrame(session_, wrong_size, CMTimeMake(5, 60), kCMTimeInvalid, nullptr, nullptr,
                                            nullptr),
            kVTParameterErr);
  EXPECT_EQ(VTCompressionSessionEncodeFrame(session_, wrong_format, CMTimeMake(5, 60), kCMTimeInvalid, nullptr,
                                            nullptr, nullptr),
            kVTPixelTransferNotSupportedErr);
  ASSERT_TRUE(outputs_.wait_for(4));
  {
    std::lock_guard lock(outputs_.mutex);
    for (std::size_t i = 0; i < 4; ++i) {
      const Output& o = outputs_.seen[i];
      EXPECT_EQ(o.frame_reference, reinterpret_cast<void*>((i + 1) * 100));
      EXPECT_EQ(o.status, 0);
      EXPECT_TRUE(o.sample);
      EXPECT_GT(o.bytes, 0u);
      EXPECT_EQ(o.not_sync, i != 0 && i != 2) << i;  // the first and the forced one are sync samples
      EXPECT_NE(o.thread, std::this_thread::get_id());
      EXPECT_EQ(o.thread, outputs_.seen[0].thread);
    }
  }
  // Held frames are let go at Invalidate, without a call.
  control().change([](Control& c) { c.encoder.stall_from_frame = 4; });
  CVPixelBufferRef held = picture(160, 120);
  ASSERT_EQ(VTCompressionSessionEncodeFrame(session_, held, CMTimeMake(9, 60), kCMTimeInvalid, nullptr, nullptr,
                                            nullptr),
            0);
  VTCompressionSessionInvalidate(session_);
  EXPECT_EQ(CFGetRetainCount(held), 1);
  {
    std::lock_guard lock(outputs_.mutex);
    EXPECT_EQ(outputs_.seen.size(), 4u);
  }
  EXPECT_EQ(VTCompressionSessionEncodeFrame(session_, held, CMTimeMake(10, 60), kCMTimeInvalid, nullptr, nullptr,
                                            nullptr),
            kVTInvalidSessionErr);
  for (CFTypeRef o : {static_cast<CFTypeRef>(held), static_cast<CFTypeRef>(wrong_size),
                      static_cast<CFTypeRef>(wrong_format), static_cast<CFTypeRef>(force)})
    CFRelease(o);
}

}  // namespace
}  // namespace macsim
