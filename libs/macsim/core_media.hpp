#pragma once
// CoreMedia of the stand-in: times, and the sample buffers, block buffers and
// video format descriptions that screen capture and the encoder hand out. A
// program only reads them; the stand-in makes them.

#include <cstddef>
#include <cstdint>

#include "macsim/core_foundation.hpp"
#include "macsim/core_video.hpp"

extern "C" {

typedef std::int32_t OSStatus;
typedef std::int64_t CMTimeValue;
typedef std::int32_t CMTimeScale;
typedef std::uint32_t CMTimeFlags;
typedef std::int64_t CMTimeEpoch;
typedef std::uint32_t CMVideoCodecType;

struct CMTime {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
};

enum : CMTimeFlags { kCMTimeFlags_Valid = 1 };

extern const CMTime kCMTimeInvalid;
CMTime CMTimeMake(CMTimeValue value, CMTimeScale timescale);
// NaN for an invalid time.
double CMTimeGetSeconds(CMTime time);

enum : CMVideoCodecType {
  kCMVideoCodecType_H264 = 0x61766331,  // 'avc1'
  kCMVideoCodecType_HEVC = 0x68766331,  // 'hvc1'
};

typedef struct opaqueCMSampleBuffer* CMSampleBufferRef;
typedef struct OpaqueCMBlockBuffer* CMBlockBufferRef;
typedef const struct opaqueCMFormatDescription* CMFormatDescriptionRef;
typedef CMFormatDescriptionRef CMVideoFormatDescriptionRef;

struct CMVideoDimensions {
  std::int32_t width;
  std::int32_t height;
};

enum : OSStatus {
  kCMBlockBufferBadOffsetParameterErr = -12703,
  kCMBlockBufferBadLengthParameterErr = -12704,
  kCMFormatDescriptionBridgeError_InvalidParameter = -12712,
};

// ---- sample buffers ----
CFTypeID CMSampleBufferGetTypeID(void);
Boolean CMSampleBufferIsValid(CMSampleBufferRef sample);
// Not retained for the caller; NULL when the sample holds none.
CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sample);
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sample);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sample);
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sample);
// One dictionary a sample; NULL when there is none and `create` is false.
CFArrayRef CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef sample, Boolean create);

// A sample attachment: present and true for a frame that is not a sync sample.
extern const CFStringRef kCMSampleAttachmentKey_NotSync;
extern const CFStringRef kCMSampleAttachmentKey_DependsOnOthers;

// ---- block buffers ----
std::size_t CMBlockBufferGetDataLength(CMBlockBufferRef block);
OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef block, std::size_t offset, std::size_t length, void* destination);

// ---- format descriptions ----
CMVideoCodecType CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef description);
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef description);
// The set at `index` (its bytes stay the description's), the number of sets
// and the size of the length in front of each NAL unit of the samples; any
// output may be NULL. An index beyond the sets fails only when a set is asked
// for. A description of the other codec fails.
OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(CMFormatDescriptionRef description, std::size_t index,
                                                            const std::uint8_t** set_out, std::size_t* size_out,
                                                            std::size_t* count_out, int* nal_length_out);
OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(CMFormatDescriptionRef description, std::size_t index,
                                                            const std::uint8_t** set_out, std::size_t* size_out,
                                                            std::size_t* count_out, int* nal_length_out);

}  // extern "C"
