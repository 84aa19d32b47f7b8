#pragma once
// ScreenCaptureKit's streams in the stand-in: the classes SCContentFilter,
// SCStreamConfiguration and SCStream, reached through the message send as on
// a Mac, and the C names they use.
//
// A started stream ticks at its minimum frame interval, never faster than
// the display refreshes. Each tick the display's picture moves on (while the
// control's activity is on); a picture that changed since the last frame is
// scaled into the configured size (its aspect kept when asked), the cursor
// drawn into it when showsCursor, converted to the configured pixel format
// (BGRA, or NV12 in BT.709 video range) and handed to the output's
// stream:didOutputSampleBuffer:ofType: on its queue with the frame status
// complete; an unchanged picture goes as an idle frame without pixels. The
// stream has queueDepth buffers: while every one is still held by the
// program, a tick delivers nothing (traced as "stream frame dropped").
// Without the Screen Recording permission a start fails with -3801, and a
// running stream whose permission goes stops with it (stream:didStopWithError:
// to the delegate). Completion handlers and the delegate are called on a
// thread of the stand-in's. From its start until it stops (or its start
// fails) a stream is held by ScreenCaptureKit too, so a program's release
// does not end it; a stop calls off a start still held (its completion
// hears -3802). Releasing a stream does not wait for an output call under
// way: draining the output's queue is the program's part.
//
// Traced: "SCStream start", "SCStream stop", "stream frame delivered" (status,
// frame, convert_ns: the scaling and conversion, output_ns: the program's
// output handler; once it returned), "stream frame dropped", "stream stopped"
// (once the delegate heard).

#include <cstdint>

#include "macsim/core_foundation.hpp"
#include "macsim/core_media.hpp"
#include "macsim/objc.hpp"

extern "C" {

typedef long SCStreamOutputType;
enum : SCStreamOutputType { SCStreamOutputTypeScreen = 0 };

typedef long SCFrameStatus;
enum : SCFrameStatus {
  SCFrameStatusComplete = 0,
  SCFrameStatusIdle = 1,
};

// The key of a frame's status (a number) in its sample attachments.
extern const CFStringRef SCStreamFrameInfoStatus;

// The CoreGraphics colour names a stream configuration takes.
extern const CFStringRef kCGDisplayStreamYCbCrMatrix_ITU_R_709_2;
extern const CFStringRef kCGColorSpaceSRGB;

}  // extern "C"
