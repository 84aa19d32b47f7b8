#pragma once
// VideoToolbox compression sessions of the stand-in, encoding with libx264
// ('avc1') and libx265 ('hvc1') the way a Mac's hardware encoder hands its
// work over:
//   - each frame comes out as one sample of NAL units behind 4-byte lengths,
//     on the session's own thread, carrying the frame's reference, its
//     presentation time and a NotSync attachment on delta frames;
//   - the parameter sets (the encoder's headers, SEI left out) travel only in
//     the samples' format description;
//   - RealTime means no look-ahead and no frame delay; frames are never
//     reordered; an IDR comes only when a frame is forced (no scene cuts, no
//     open GOP); AverageBitRate (an SInt64) and DataRateLimits set the
//     average rate and its ceiling per second of the frames' presentation
//     times, at whatever rate the frames come, and change a running encoder
//     at once. The libraries budget by their frame rate (ExpectedFrameRate to
//     start with), so the engines follow the rate the frames come at (over
//     their last 16 intervals, traced "encoder frame rate"): H.264 through
//     its rates; HEVC, as libx265 3.5 keeps its old rate when reconfigured,
//     by a new encoder, whose first frame is an IDR nobody asked for (traced
//     "unrequested keyframe" with its reason), at a rate change and when the
//     frames come more than a fifth faster or slower than it budgets for;
//     ExpectedFrameRate is a Float64; the profile is
//     High (H.264) or Main (HEVC); the colour properties put BT.709 into the
//     stream's VUI, always limited range;
//   - BGRA and '420v' buffers go in; a buffer not of the session's size is
//     refused with kVTParameterErr;
//   - VTCompressionSessionInvalidate waits for the session's thread: no
//     output call comes after it returns, unless the control asks for one
//     late callback, which comes as the session is released. Frames still
//     queued are dropped without a call.
// The encoder reports itself as "sim.x264" or "sim.x265", in hardware.
//
// Controls (EncoderControl) refuse creation or properties, make the session
// report software, fail, drop or hold frames from a given one, drop given
// frames (on the session's thread or at once, in EncodeFrame's flags),
// ignore forced keyframes, use 2-byte lengths, put the parameter sets into
// keyframes too, leave the PPS out, delay every frame, or call back once more
// after Invalidate. Traced: "VTCompressionSessionCreate", each
// VTSessionSetProperty as a "set" of its key, "encoder reconfigured",
// "encoder frame rate", "unrequested keyframe", "VTCompressionSessionEncodeFrame",
// "VTCompressionSessionInvalidate", "late output callback".

#include <cstdint>

#include "macsim/core_foundation.hpp"
#include "macsim/core_media.hpp"
#include "macsim/core_video.hpp"

extern "C" {

typedef struct OpaqueVTCompressionSession* VTCompressionSessionRef;
typedef CFTypeRef VTSessionRef;
typedef std::uint32_t VTEncodeInfoFlags;

enum : VTEncodeInfoFlags {
  kVTEncodeInfo_Asynchronous = 1u << 0,
  kVTEncodeInfo_FrameDropped = 1u << 1,
};

enum : OSStatus {
  kVTPropertyNotSupportedErr = -12900,
  kVTPropertyReadOnlyErr = -12901,
  kVTParameterErr = -12902,
  kVTInvalidSessionErr = -12903,
  kVTAllocationFailedErr = -12904,
  kVTPixelTransferNotSupportedErr = -12905,
  kVTCouldNotFindVideoEncoderErr = -12908,
  kVTVideoEncoderMalfunctionErr = -12911,
  kVTVideoEncoderNotAvailableNowErr = -12915,
};

// Called on the session's thread for every frame: its status, whether it was
// dropped, and its sample (NULL when dropped or failed; not retained for the
// callee).
typedef void (*VTCompressionOutputCallback)(void* output_refcon, void* frame_refcon, OSStatus status,
                                            VTEncodeInfoFlags flags, CMSampleBufferRef sample);

// Encoder specification keys.
extern const CFStringRef kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder;
extern const CFStringRef kVTVideoEncoderSpecification_EnableLowLatencyRateControl;

// Session properties.
extern const CFStringRef kVTCompressionPropertyKey_RealTime;
extern const CFStringRef kVTCompressionPropertyKey_AllowFrameReordering;
extern const CFStringRef kVTCompressionPropertyKey_ProfileLevel;
extern const CFStringRef kVTCompressionPropertyKey_AverageBitRate;
extern const CFStringRef kVTCompressionPropertyKey_DataRateLimits;
extern const CFStringRef kVTCompressionPropertyKey_MaxKeyFrameInterval;
extern const CFStringRef kVTCompressionPropertyKey_ExpectedFrameRate;
extern const CFStringRef kVTCompressionPropertyKey_PrioritizeEncodingSpeedOverQuality;
extern const CFStringRef kVTCompressionPropertyKey_ColorPrimaries;
extern const CFStringRef kVTCompressionPropertyKey_TransferFunction;
extern const CFStringRef kVTCompressionPropertyKey_YCbCrMatrix;
extern const CFStringRef kVTCompressionPropertyKey_EncoderID;  // read only
extern const CFStringRef kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder;  // read only

extern const CFStringRef kVTProfileLevel_H264_High_AutoLevel;
extern const CFStringRef kVTProfileLevel_H264_Main_AutoLevel;
extern const CFStringRef kVTProfileLevel_HEVC_Main_AutoLevel;

// Frame options.
extern const CFStringRef kVTEncodeFrameOptionKey_ForceKeyFrame;

OSStatus VTCompressionSessionCreate(CFAllocatorRef allocator, std::int32_t width, std::int32_t height,
                                    CMVideoCodecType codec, CFDictionaryRef encoder_specification,
                                    CFDictionaryRef source_attributes, CFAllocatorRef compressed_allocator,
                                    VTCompressionOutputCallback callback, void* output_refcon,
                                    VTCompressionSessionRef* session_out);
CFTypeID VTCompressionSessionGetTypeID(void);
OSStatus VTSessionSetProperty(VTSessionRef session, CFStringRef key, CFTypeRef value);
// *value_out gets an owned reference.
OSStatus VTSessionCopyProperty(VTSessionRef session, CFStringRef key, CFAllocatorRef allocator, void* value_out);
OSStatus VTCompressionSessionPrepareToEncodeFrames(VTCompressionSessionRef session);
OSStatus VTCompressionSessionEncodeFrame(VTCompressionSessionRef session, CVImageBufferRef image, CMTime presented,
                                         CMTime duration, CFDictionaryRef frame_options, void* frame_refcon,
                                         VTEncodeInfoFlags* flags_out);
void VTCompressionSessionInvalidate(VTCompressionSessionRef session);

}  // extern "C"
