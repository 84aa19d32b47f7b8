#include "macos_host/apple/capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>

#include "macos_host/apple/displays.hpp"
#include "macos_host/lines.hpp"
#include "macsim/core_media.hpp"
#include "macsim/screen_capture_kit.hpp"

namespace macos_host::apple::capture {
namespace {

using stream_error::StreamFailureKind;

// What the observer's "ivars" variable points to; released by dealloc once
// "drop_flag" says it was set.
struct ObserverIvars {
  std::shared_ptr<FrameSlot> slot;
  transport::clock::MonotonicClock clock;
};

struct ObserverClass {
  Class cls = nullptr;
  Ivar ivars = nullptr;
  Ivar drop_flag = nullptr;
  std::optional<StreamFailure> failure;  // the name is taken by a class not made here
};

template <class T>
T& ivar(id object, Ivar v) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(object) + ivar_getOffset(v));
}

const ObserverClass& observer_class();

void on_output(id self, SEL, id, CMSampleBufferRef sample, long type) {
  if (type != SCStreamOutputTypeScreen || !sample || !CMSampleBufferIsValid(sample)) return;
  CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sample, false);
  if (!attachments || CFArrayGetCount(attachments) < 1) return;
  auto info = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(attachments, 0));
  if (!info || CFGetTypeID(info) != CFDictionaryGetTypeID()) return;
  const void* status = CFDictionaryGetValue(info, SCStreamFrameInfoStatus);
  if (!status || CFGetTypeID(status) != CFNumberGetTypeID()) return;
  std::int64_t value = -1;
  CFNumberGetValue(static_cast<CFNumberRef>(status), kCFNumberSInt64Type, &value);
  if (value != SCFrameStatusComplete) return;
  CVImageBufferRef image = CMSampleBufferGetImageBuffer(sample);
  if (!image) return;
  const ObserverClass& oc = observer_class();
  const ObserverIvars* state = ivar<ObserverIvars*>(self, oc.ivars);
  state->slot->publish(PixelFrame(ffi::Owned<CVPixelBufferRef>::retain(image), state->clock.now_us()));
}

void on_stop(id self, SEL, id, id error) {
  const ObserverClass& oc = observer_class();
  const ObserverIvars* state = ivar<ObserverIvars*>(self, oc.ivars);
  state->slot->fail(error ? ffi::stream_failure(error)
                          : StreamFailure{StreamFailureKind::Interrupted, "the stream stopped without an error"});
}

void on_dealloc(id self, SEL cmd) {
  const ObserverClass& oc = observer_class();
  if (ivar<BOOL>(self, oc.drop_flag)) delete ivar<ObserverIvars*>(self, oc.ivars);
  // [super dealloc]
  const IMP super_dealloc = method_getImplementation(class_getInstanceMethod(class_getSuperclass(oc.cls), cmd));
  reinterpret_cast<void (*)(id, SEL)>(super_dealloc)(self, cmd);
}

ObserverClass make_observer_class() {
  ObserverClass out;
  const auto foreign = [] {
    return StreamFailure{StreamFailureKind::Ended,
                         fmt::format("a class named {} that this program did not make exists already", kObserverClass)};
  };
  if (objc_getClass(kObserverClass)) {
    out.failure = foreign();
    return out;
  }
  Class cls = objc_allocateClassPair(objc_getClass("NSObject"), kObserverClass, 0);
  if (!cls) {
    out.failure = foreign();
    return out;
  }
  class_addIvar(cls, "ivars", sizeof(void*), 3, "^v");
  class_addIvar(cls, "drop_flag", sizeof(BOOL), 0, "c");
  for (const char* protocol : {"NSObject", "SCStreamOutput", "SCStreamDelegate"})
    if (Protocol* p = objc_getProtocol(protocol)) class_addProtocol(cls, p);
  class_addMethod(cls, sel_registerName("stream:didOutputSampleBuffer:ofType:"), reinterpret_cast<IMP>(&on_output),
                  "v@:@^{opaqueCMSampleBuffer=}q");
  class_addMethod(cls, sel_registerName("stream:didStopWithError:"), reinterpret_cast<IMP>(&on_stop), "v@:@@");
  class_addMethod(cls, sel_registerName("dealloc"), reinterpret_cast<IMP>(&on_dealloc), "v@:");
  objc_registerClassPair(cls);
  out.cls = cls;
  out.ivars = class_getInstanceVariable(cls, "ivars");
  out.drop_flag = class_getInstanceVariable(cls, "drop_flag");
  return out;
}

// Made at the first stream; a class cannot be made twice in a process.
const ObserverClass& observer_class() {
  static std::once_flag once;
  static ObserverClass made;
  std::call_once(once, [] { made = make_observer_class(); });
  return made;
}

StreamFailure interrupted(std::string message) { return StreamFailure{StreamFailureKind::Interrupted, std::move(message)}; }

std::string seconds(std::chrono::nanoseconds d) { return fmt::format("{}", std::chrono::duration<double>(d).count()); }

}  // namespace

PipelineError pipeline_error(const StreamFailure& failure) {
  switch (failure.kind) {
    case StreamFailureKind::PermissionWithdrawn:
      return PipelineError::capture(fmt::format("the Screen Recording permission was withdrawn ({})", failure.message));
    case StreamFailureKind::Interrupted:
      lines::writef("capture: stream lost ({})", failure.message);
      return PipelineError::capture_lost();
    case StreamFailureKind::Ended:
      return PipelineError::capture(failure.message);
  }
  return PipelineError::capture_lost();
}

ScreenCapturer::ScreenCapturer(std::uint32_t display_id, std::uint32_t width, std::uint32_t height,
                               std::uint32_t frame_rate_millihertz, bool hide_cursor,
                               transport::clock::MonotonicClock clock, Waits waits)
    : clock_(std::move(clock)),
      queue_(dispatch_queue_create(kQueueLabel, DISPATCH_QUEUE_SERIAL)),
      display_id_(display_id),
      width_(width),
      height_(height),
      frame_rate_millihertz_(frame_rate_millihertz),
      hide_cursor_(hide_cursor),
      waits_(waits) {}

base::Result<std::unique_ptr<ScreenCapturer>, StreamFailure> ScreenCapturer::start(
    std::uint32_t display_id, std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate_millihertz,
    bool hide_cursor, transport::clock::MonotonicClock clock, Waits waits) {
  std::unique_ptr<ScreenCapturer> capturer(
      new ScreenCapturer(display_id, width, height, frame_rate_millihertz, hide_cursor, std::move(clock), waits));
  if (auto opened = capturer->open_stream(); !opened.ok()) return base::Err{std::move(opened).error()};
  return capturer;
}

ScreenCapturer::~ScreenCapturer() {
  close_stream();
  dispatch_release(queue_);
}

base::Result<void, StreamFailure> ScreenCapturer::open_stream() {
  const ObserverClass& oc = observer_class();
  if (oc.failure) return base::Err{*oc.failure};
  auto display = displays::find(display_id_);
  if (!display) return base::Err{std::move(display).error()};

  ffi::Object filter;
  {
    auto none = ffi::Owned<CFArrayRef>::adopt(CFArrayCreate(kCFAllocatorDefault, nullptr, 0, &kCFTypeArrayCallBacks));
    filter = ffi::Object::adopt(ffi::send<id>(ffi::send<id>(objc_getClass("SCContentFilter"), "alloc"),
                                              "initWithDisplay:excludingWindows:", display->sc_display.get(),
                                              ffi::as_id(none.get())));
  }
  if (!filter) return base::Err{interrupted("ScreenCaptureKit made no content filter for the display")};

  auto config = ffi::Object::adopt(ffi::send<id>(objc_getClass("SCStreamConfiguration"), "new"));
  ffi::send<void>(config.get(), "setWidth:", std::size_t{width_});
  ffi::send<void>(config.get(), "setHeight:", std::size_t{height_});
  ffi::send<void>(config.get(), "setScalesToFit:", BOOL{YES});
  ffi::send<void>(config.get(), "setPreservesAspectRatio:", BOOL{YES});
  ffi::send<void>(config.get(), "setPixelFormat:", OSType{kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange});
  ffi::send<void>(config.get(), "setColorMatrix:", kCGDisplayStreamYCbCrMatrix_ITU_R_709_2);
  ffi::send<void>(config.get(), "setColorSpaceName:", kCGColorSpaceSRGB);
  // 1000/rate seconds; a rate of 0 counts as 1 millihertz.
  const auto timescale = static_cast<CMTimeScale>(
      std::clamp<std::uint64_t>(frame_rate_millihertz_, 1, std::numeric_limits<std::int32_t>::max()));
  ffi::send<void>(config.get(), "setMinimumFrameInterval:", CMTimeMake(1000, timescale));
  ffi::send<void>(config.get(), "setQueueDepth:", long{3});
  ffi::send<void>(config.get(), "setShowsCursor:", BOOL{hide_cursor_ ? NO : YES});

  auto slot = std::make_shared<FrameSlot>();
  auto observer = ffi::Object::adopt(ffi::send<id>(ffi::send<id>(oc.cls, "alloc"), "init"));
  ivar<ObserverIvars*>(observer.get(), oc.ivars) = new ObserverIvars{slot, clock_};
  ivar<BOOL>(observer.get(), oc.drop_flag) = YES;

  auto stream = ffi::Object::adopt(ffi::send<id>(ffi::send<id>(objc_getClass("SCStream"), "alloc"),
                                                 "initWithFilter:configuration:delegate:", filter.get(), config.get(),
                                                 observer.get()));
  if (!stream) return base::Err{interrupted("ScreenCaptureKit made no stream")};

  id error = nullptr;
  if (!ffi::send<BOOL>(stream.get(), "addStreamOutput:type:sampleHandlerQueue:error:", observer.get(),
                       SCStreamOutputType{SCStreamOutputTypeScreen}, ffi::as_id(queue_), &error)) {
    return base::Err{error ? ffi::stream_failure(error) : interrupted("ScreenCaptureKit did not add the output")};
  }

  using Started = std::optional<StreamFailure>;  // none: started
  ffi::Completion<Started> started;
  {
    const auto sender = started.sender();
    ffi::Block<id> completion([sender](id e) { sender.send(e ? Started(ffi::stream_failure(e)) : Started()); });
    ffi::send<void>(stream.get(), "startCaptureWithCompletionHandler:", completion.get());
  }
  std::optional<Started> answer = started.receive(waits_.completion);
  if (!answer || *answer) {
    // The start may still finish, or have half begun: the stream goes as a
    // running one would, so that no frame reaches the observer after this.
    shut(stream.get(), observer.get());
    if (!answer)
      return base::Err{interrupted(
          fmt::format("{} did not finish within {} s", "starting the capture", seconds(waits_.completion)))};
    return base::Err{std::move(**answer)};
  }
  active_ = ActiveStream{std::move(stream), std::move(observer), std::move(slot)};
  return base::ok;
}

void ScreenCapturer::shut(id stream, id observer) {
  ffi::Completion<bool> stopped;
  {
    const auto sender = stopped.sender();
    ffi::Block<id> completion([sender](id) { sender.send(true); });
    ffi::send<void>(stream, "stopCaptureWithCompletionHandler:", completion.get());
  }
  if (!stopped.receive(waits_.completion))
    lines::writef("capture: {}",
                  fmt::format("{} did not finish within {} s", "stopping the capture", seconds(waits_.completion)));
  id ignored = nullptr;
  (void)ffi::send<BOOL>(stream, "removeStreamOutput:type:error:", observer, SCStreamOutputType{SCStreamOutputTypeScreen},
                        &ignored);
  // No frame of the stream is still being handled after this.
  dispatch_sync_f(queue_, nullptr, [](void*) {});
}

void ScreenCapturer::close_stream() {
  if (!active_) return;
  ActiveStream stream = std::move(*active_);
  active_.reset();
  replaced_total_ += stream.slot->replaced();
  shut(stream.stream.get(), stream.observer.get());
  stream.stream.reset();
  stream.observer.reset();
  stream.slot.reset();
}

Captured ScreenCapturer::hand_out(PixelFrame frame, bool fresh) const {
  Captured out;
  if (fresh) out.presented_us = frame.captured_us;
  out.frame = std::move(frame);
  out.captured_us = clock_.now_us();
  return out;
}

base::Result<std::optional<Captured>, PipelineError> ScreenCapturer::capture(std::chrono::microseconds timeout) {
  if (!active_) return base::Err{PipelineError::capture_lost()};
  auto taken = active_->slot->wait_new(timeout);
  if (!taken) return base::Err{pipeline_error(taken.error())};
  if (!*taken) return std::optional<Captured>();
  return std::optional<Captured>(hand_out(std::move(**taken), true));
}

base::Result<std::optional<Captured>, PipelineError> ScreenCapturer::capture_current() {
  if (!active_) return base::Err{PipelineError::capture_lost()};
  auto taken = active_->slot->current();
  if (!taken) return base::Err{pipeline_error(taken.error())};
  if (!*taken) return std::optional<Captured>();
  return std::optional<Captured>(hand_out(std::move(**taken), false));
}

base::Result<void, PipelineError> ScreenCapturer::reinitialize() {
  close_stream();
  auto opened = open_stream();
  if (opened.ok()) {
    lines::write("capture: stream restarted");
    return base::ok;
  }
  const StreamFailure& failure = opened.error();
  if (failure.kind == StreamFailureKind::Interrupted) {
    lines::writef("capture: restart failed ({}); retrying", failure.message);
    ffi::sleep_for(waits_.restart_pause);
    return base::ok;
  }
  return base::Err{pipeline_error(failure)};
}

std::uint64_t ScreenCapturer::frames_replaced() const {
  return replaced_total_ + (active_ ? active_->slot->replaced() : 0);
}

}  // namespace macos_host::apple::capture
