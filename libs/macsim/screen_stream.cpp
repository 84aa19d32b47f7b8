// ScreenCaptureKit's streams: content filters, configurations and SCStream.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/thread.hpp"
#include "macsim/control.hpp"
#include "macsim/detail/classes.hpp"
#include "macsim/detail/clock.hpp"
#include "macsim/detail/convert.hpp"
#include "macsim/detail/dispatch.hpp"
#include "macsim/detail/foundation.hpp"
#include "macsim/detail/media.hpp"
#include "macsim/detail/world.hpp"
#include "macsim/screen_capture_kit.hpp"

namespace macsim::detail {

namespace {

constexpr const char* kDomain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
constexpr std::int64_t kUserDeclined = -3801;
constexpr std::int64_t kFailedToStart = -3802;
constexpr std::int64_t kAttemptToStart = -3807;
constexpr std::int64_t kAttemptToStop = -3808;
constexpr std::int64_t kInvalidParameter = -3812;
constexpr std::int64_t kNoCaptureSource = -3815;
constexpr const char* kCompletion = "v@?@";

objc_class* g_filter = nullptr;
objc_class* g_configuration = nullptr;
objc_class* g_stream = nullptr;

StaticString g_status_key("SCStreamFrameInfoStatus");
StaticString g_matrix_709("kCGDisplayStreamYCbCrMatrix_ITU_R_709_2");

// Completions and the delegate are called here, as ScreenCaptureKit calls
// them on a thread of its own.
SerialWorker& event_thread() {
  static SerialWorker* w = new SerialWorker("sim-scstream");
  return *w;
}

}  // namespace

struct Filter : objc_object {
  explicit Filter(objc_class* c) : objc_object(c) {}
  ~Filter() override {
    if (display) release(display);
  }
  objc_object* display = nullptr;  // retained SCDisplay
  std::uint32_t display_id = 0;
};

struct Settings {
  std::uint32_t display_id = 0;
  std::size_t width = 0, height = 0;  // 0: the display's pixel size
  bool scales_to_fit = false;
  bool preserves_aspect = true;
  OSType format = kCVPixelFormatType_32BGRA;
  std::string matrix;
  std::string color_space;
  CMTime min_interval = kCMTimeInvalid;
  long queue_depth = 8;
  bool shows_cursor = true;
};

struct Configuration : objc_object {
  explicit Configuration(objc_class* c) : objc_object(c) {}
  Settings settings;
};

// One stream's life, shared by the SCStream object, the ticker thread, the
// world's list of running streams and the deliveries queued to its output.
struct StreamCore {
  Settings settings;
  bool driven = false;  // fixed at start

  // Ticks run one at a time (the ticker or a driver), under tick_lock.
  std::mutex tick_lock;
  Converter converter;                                // guarded by tick_lock
  std::vector<PixelBuffer*> pool;                     // guarded by tick_lock; one reference each
  std::optional<std::uint64_t> last_generation;       // guarded by tick_lock
  std::vector<std::uint8_t> scratch;                  // guarded by tick_lock
  std::uint64_t ticks = 0;                            // guarded by tick_lock
  std::uint64_t start_ns = 0;                         // guarded by tick_lock
  double interval_ns = 0;                             // guarded by tick_lock

  std::mutex lock;
  std::condition_variable changed;
  enum class State { kIdle, kRunning, kStopped } state = State::kIdle;  // guarded by lock
  objc_object* stream = nullptr;    // guarded by lock; the SCStream while it lives (not retained)
  objc_object* output = nullptr;    // guarded by lock; retained while added
  objc_object* queue = nullptr;     // guarded by lock; retained with the output
  objc_object* delegate = nullptr;  // guarded by lock; retained while running
  // ScreenCaptureKit's own reference to the stream, from a start until the
  // stream stops or its start fails: a program's release does not end it.
  objc_object* kept = nullptr;      // guarded by lock
  std::uint64_t complete = 0;       // guarded by lock; complete frames delivered
  bool stop_ticker = false;         // guarded by lock
  bool starting = false;            // guarded by lock; a start held unanswered,
  HeldBlock held_start;             // guarded by lock; with its completion
  std::vector<HeldBlock> held;      // guarded by lock; stop completions never answered
  std::vector<objc_object*> errors; // guarded by lock; out-errors handed to the program, kept as autoreleased
  std::thread ticker;
  std::thread::id ticker_id;

  ~StreamCore() {
    for (PixelBuffer* b : pool) release(b);
    for (objc_object* e : errors) release(e);
  }
};

namespace {

struct Stream : objc_object {
  explicit Stream(objc_class* c) : objc_object(c), core(std::make_shared<StreamCore>()) {}
  std::shared_ptr<StreamCore> core;
};

template <class T>
T* of(id o, objc_class* cls, const char* who) {
  if (!o || !is_kind_of(o, cls)) {
    std::fprintf(stderr, "macsim: %s: not a %s\n", who, cls->name.c_str());
    std::abort();
  }
  return static_cast<T*>(o);
}

void answer(HeldBlock block, objc_object* error) {
  event_thread().post([block = std::make_shared<HeldBlock>(std::move(block)), error] {
    block->call(static_cast<id>(error));
    block->reset();
    if (error) release(error);
  });
}

void unregister(const std::shared_ptr<StreamCore>& core) {
  World& w = world();
  std::lock_guard lock(w.lock);
  std::erase(w.streams, core);
}

// Ends the ticker thread (unless called on it) once the state is no longer running.
void join_ticker(StreamCore& core) {
  {
    std::lock_guard lock(core.lock);
    core.stop_ticker = true;
  }
  core.changed.notify_all();
  if (!core.ticker.joinable()) return;
  if (std::this_thread::get_id() == core.ticker_id) {
    core.ticker.detach();
  } else {
    core.ticker.join();
  }
}

// ScreenCaptureKit stops the stream on its own: the delegate hears why.
void stop_with_error(const std::shared_ptr<StreamCore>& core, std::string domain, std::int64_t code,
                     std::string description) {
  objc_object* delegate = nullptr;
  objc_object* kept = nullptr;
  {
    std::lock_guard lock(core->lock);
    if (core->state != StreamCore::State::kRunning) return;
    core->state = StreamCore::State::kStopped;
    core->stop_ticker = true;
    delegate = std::exchange(core->delegate, nullptr);
    kept = std::exchange(core->kept, nullptr);
  }
  core->changed.notify_all();
  unregister(core);
  objc_object* error = make_error(domain, code, description);
  event_thread().post([core, delegate, kept, error, code, domain = std::move(domain)] {
    if (delegate) {
      objc_object* alive;
      {
        std::lock_guard lock(core->lock);
        alive = core->stream;
      }
      send<void>(delegate, "stream:didStopWithError:", static_cast<id>(alive), static_cast<id>(error));
      release(delegate);
    }
    release(error);
    if (kept) release(kept);
    // Once the delegate heard (and ScreenCaptureKit let go), so that a test can wait for it.
    trace("event", "stream stopped", {{"display", core->settings.display_id}, {"domain", domain}, {"code", code}});
  });
}

// The cursor arrow, 12 x 19 points: B outline, W fill.
constexpr const char* kArrow[] = {
    "B...........", "BB..........", "BWB.........", "BWWB........", "BWWWB.......", "BWWWWB......", "BWWWWWB.....",
    "BWWWWWWB....", "BWWWWWWWB...", "BWWWWWWWWB..", "BWWWWWWWWWB.", "BWWWWWWBBBBB", "BWWWBWWB....", "BWWBBWWB....",
    "BWB..BWWB...", "BB...BWWB...", "B.....BWWB..", "......BWWB..", ".......BB...",
};

void draw_cursor(Framebuffer& f, const DisplayState& d, std::pair<double, double> at) {
  if (d.width <= 0) return;
  const double scale = d.pixel_width / d.width;
  const auto px = static_cast<std::int64_t>(std::floor((at.first - d.x) * scale));
  const auto py = static_cast<std::int64_t>(std::floor((at.second - d.y) * scale));
  const auto factor = static_cast<std::int64_t>(std::max(1.0, std::round(scale)));
  for (std::int64_t y = 0; y < 19 * factor; ++y) {
    for (std::int64_t x = 0; x < 12 * factor; ++x) {
      const char p = kArrow[y / factor][x / factor];
      const std::int64_t fx = px + x, fy = py + y;
      if (p == '.' || fx < 0 || fy < 0 || fx >= f.width || fy >= f.height) continue;
      std::uint8_t* q = f.bgra.data() + static_cast<std::size_t>(fy) * f.stride + static_cast<std::size_t>(fx) * 4;
      const std::uint8_t v = p == 'W' ? 255 : 0;
      q[0] = q[1] = q[2] = v;
      q[3] = 255;
    }
  }
}

std::pair<double, double> cursor_location(const Control& c) {
  if (c.stream.cursor) return *c.stream.cursor;
  // The main display's centre, in global points.
  for (const DisplayState& d : displays())
    if (!d.is_virtual && d.online) return {d.x + d.width / 2, d.y + d.height / 2};
  return {0, 0};
}

// A buffer of the stream's pool nobody holds, or a new one while the pool is
// not full; null when every buffer is still held.
PixelBuffer* free_buffer(StreamCore& core, std::size_t width, std::size_t height, OSType format) {
  for (PixelBuffer*& b : core.pool) {
    if (!pixel_buffer_unused(*b)) continue;
    if (b->width == width && b->height == height && b->format == format) return b;
    release(b);
    b = make_pixel_buffer(width, height, format);
    return b;
  }
  const auto depth = static_cast<std::size_t>(std::clamp<long>(core.settings.queue_depth, 1, 8));
  if (core.pool.size() >= depth) return nullptr;
  core.pool.push_back(make_pixel_buffer(width, height, format));
  return core.pool.back();
}

// Scales the framebuffer into the buffer, its aspect kept when asked, and
// converts it; the nanoseconds it took.
std::uint64_t render(StreamCore& core, const Framebuffer& f, PixelBuffer& into) {
  const auto steady_began = std::chrono::steady_clock::now();
  Picture from;
  from.format = PictureFormat::kBgra;
  from.width = static_cast<int>(f.width);
  from.height = static_cast<int>(f.height);
  from.planes[0] = const_cast<std::uint8_t*>(f.bgra.data());
  from.strides[0] = static_cast<int>(f.stride);
  const Picture to = *picture_of(into);
  const bool video_range = into.format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
  int w = to.width, h = to.height;
  if (core.settings.preserves_aspect) {
    // Fit inside, keeping the display's proportions; even sides and offsets.
    if (static_cast<std::uint64_t>(f.width) * to.height > static_cast<std::uint64_t>(f.height) * to.width) {
      h = static_cast<int>(static_cast<std::uint64_t>(f.height) * to.width / f.width);
    } else {
      w = static_cast<int>(static_cast<std::uint64_t>(f.width) * to.height / f.height);
    }
    w = std::max(2, w & ~1);
    h = std::max(2, h & ~1);
    w = std::min(w, to.width);
    h = std::min(h, to.height);
  }
  if (w != to.width || h != to.height) fill_black(to, video_range);
  const int x = ((to.width - w) / 2) & ~1, y = ((to.height - h) / 2) & ~1;
  core.converter.convert(from, window(to, x, y, w, h), video_range);
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - steady_began).count());
}

// Queues one sample to the output; the sample's reference goes with it.
void deliver(const std::shared_ptr<StreamCore>& core, SampleBuffer* sample, SCFrameStatus status,
             std::uint64_t frame, std::uint64_t convert_ns) {
  objc_object* queue;
  {
    std::lock_guard lock(core->lock);
    queue = core->queue ? retain(core->queue) : nullptr;
  }
  if (!queue) {
    release(sample);
    return;
  }
  post_to_queue(queue, [core, sample, status, frame, convert_ns] {
    objc_object* output = nullptr;
    objc_object* stream = nullptr;
    {
      std::lock_guard lock(core->lock);
      if (core->output) {
        output = retain(core->output);
        stream = core->stream;
      }
    }
    std::uint64_t output_ns = 0;
    if (output) {
      const auto began = std::chrono::steady_clock::now();
      send<void>(output, "stream:didOutputSampleBuffer:ofType:", static_cast<id>(stream),
                 ref<CMSampleBufferRef>(sample), SCStreamOutputTypeScreen);
      output_ns = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count());
      release(output);
    }
    release(sample);
    trace("event", "stream frame delivered",
          {{"display", core->settings.display_id}, {"status", status}, {"frame", frame},
           {"convert_ns", convert_ns}, {"output_ns", output_ns}, {"handled", output != nullptr}});
  });
  release(queue);
}

objc_object* status_attachments(SCFrameStatus status) {
  const std::int64_t value = status;
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt64Type, &value);
  const void* keys[] = {ref<CFStringRef>(&g_status_key)};
  const void* values[] = {number};
  CFDictionaryRef d =
      CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFRelease(number);
  return object(d);
}

void tick(const std::shared_ptr<StreamCore>& core) {
  std::lock_guard ticking(core->tick_lock);
  {
    std::lock_guard lock(core->lock);
    if (core->state != StreamCore::State::kRunning) return;
  }
  const Settings& s = core->settings;
  if (!screen_recording_granted()) {
    stop_with_error(core, kDomain, kUserDeclined, "the user declined screen capture for this app");
    return;
  }
  const Control c = control().get();
  std::uint64_t complete;
  {
    std::lock_guard lock(core->lock);
    complete = core->complete;
  }
  if (c.stream.stop_after_frames && complete >= *c.stream.stop_after_frames) {
    stop_with_error(core, c.stream.stop_domain, c.stream.stop_code, c.stream.stop_description);
    return;
  }
  advance_frame(s.display_id);
  std::optional<Framebuffer> f = framebuffer(s.display_id);
  std::optional<DisplayState> d = display(s.display_id);
  if (!f || !d || !d->online) {
    stop_with_error(core, kDomain, kNoCaptureSource, "the display is no longer there");
    return;
  }
  const CMTime now = CMTimeMake(static_cast<CMTimeValue>(sim_now_ns()), 1'000'000'000);
  if (core->last_generation == f->generation) {
    objc_object* attachments = status_attachments(SCFrameStatusIdle);
    SampleBuffer* sample = make_sample_buffer(nullptr, nullptr, nullptr, ref<CFDictionaryRef>(attachments), now);
    release(attachments);
    deliver(core, sample, SCFrameStatusIdle, f->frame, 0);
    return;
  }
  const std::size_t width = s.width ? s.width : f->width;
  const std::size_t height = s.height ? s.height : f->height;
  PixelBuffer* buffer = free_buffer(*core, width, height, s.format);
  if (!buffer) {
    trace("event", "stream frame dropped", {{"display", s.display_id}, {"frame", f->frame}, {"reason", "no free buffer"}});
    return;
  }
  if (s.shows_cursor) draw_cursor(*f, *d, cursor_location(c));
  const std::uint64_t convert_ns = render(*core, *f, *buffer);
  core->last_generation = f->generation;
  objc_object* attachments = status_attachments(SCFrameStatusComplete);
  SampleBuffer* sample = make_sample_buffer(buffer, nullptr, nullptr, ref<CFDictionaryRef>(attachments), now);
  release(attachments);
  {
    std::lock_guard lock(core->lock);
    ++core->complete;
  }
  deliver(core, sample, SCFrameStatusComplete, f->frame, convert_ns);
}

// The stream's interval: its minimum frame interval, at least one refresh.
double interval_ns(const Settings& s) {
  double ns = 0;
  if ((s.min_interval.flags & kCMTimeFlags_Valid) && s.min_interval.timescale > 0 && s.min_interval.value > 0)
    ns = static_cast<double>(s.min_interval.value) * 1e9 / s.min_interval.timescale;
  if (auto d = display(s.display_id); d && d->refresh_hz > 0) ns = std::max(ns, 1e9 / d->refresh_hz);
  return std::max(ns, 1e6);
}

// The ticker of a stream on the stand-in's own clock: ticks that fell
// behind are skipped, as a display does not wait for a late capture.
void run_ticker(std::shared_ptr<StreamCore> core) {
  base::set_thread_name("sim-scstream-tick");
  double interval;
  std::uint64_t due;
  {
    std::lock_guard ticking(core->tick_lock);
    interval = core->interval_ns;
    due = core->start_ns + static_cast<std::uint64_t>(interval);
  }
  for (;;) {
    {
      std::unique_lock lock(core->lock);
      if (wait_until_sim(core->changed, lock, due, [&] { return core->stop_ticker; })) return;
    }
    tick(core);
    const std::uint64_t now = sim_now_ns();
    due += static_cast<std::uint64_t>(interval);
    if (due < now) due = now + static_cast<std::uint64_t>(interval);
  }
}

// ---- SCContentFilter ----
id filter_init(id self, SEL, id display, id) {
  auto* f = static_cast<Filter*>(self);
  if (!display) {
    release(self);
    return nullptr;
  }
  f->display = retain(display);
  f->display_id = send<std::uint32_t>(display, "displayID");
  return self;
}

// ---- SCStreamConfiguration ----
Settings& settings_of(id self) { return static_cast<Configuration*>(self)->settings; }
void config_set_width(id self, SEL, std::size_t v) { settings_of(self).width = v; }
void config_set_height(id self, SEL, std::size_t v) { settings_of(self).height = v; }
void config_set_scales(id self, SEL, BOOL v) { settings_of(self).scales_to_fit = v != NO; }
void config_set_aspect(id self, SEL, BOOL v) { settings_of(self).preserves_aspect = v != NO; }
void config_set_format(id self, SEL, OSType v) { settings_of(self).format = v; }
void config_set_matrix(id self, SEL, CFStringRef v) {
  settings_of(self).matrix = v ? text_of(v, "-[SCStreamConfiguration setColorMatrix:]") : std::string();
}
void config_set_space(id self, SEL, CFStringRef v) {
  settings_of(self).color_space = v ? text_of(v, "-[SCStreamConfiguration setColorSpaceName:]") : std::string();
}
void config_set_interval(id self, SEL, CMTime v) { settings_of(self).min_interval = v; }
void config_set_depth(id self, SEL, long v) { settings_of(self).queue_depth = v; }
void config_set_cursor(id self, SEL, BOOL v) { settings_of(self).shows_cursor = v != NO; }
std::size_t config_width(id self, SEL) { return settings_of(self).width; }
std::size_t config_height(id self, SEL) { return settings_of(self).height; }

// ---- SCStream ----
std::shared_ptr<StreamCore>& core_of(id self) { return of<Stream>(self, g_stream, "SCStream")->core; }

objc_object* keep_error(StreamCore& core, std::int64_t code, const char* description) {
  objc_object* e = make_error(kDomain, code, description);
  std::lock_guard lock(core.lock);
  core.errors.push_back(e);
  return e;
}

id stream_init(id self, SEL, id filter, id configuration, id delegate) {
  auto* f = of<Filter>(filter, g_filter, "-[SCStream initWithFilter:configuration:delegate:]");
  auto* c = of<Configuration>(configuration, g_configuration, "-[SCStream initWithFilter:configuration:delegate:]");
  StreamCore& core = *core_of(self);
  core.settings = c->settings;  // a copy: later changes to the configuration do not reach the stream
  core.settings.display_id = f->display_id;
  core.stream = self;
  core.delegate = delegate;  // weak until the stream runs
  trace("call", "initWithFilter:configuration:delegate:",
        {{"display", f->display_id}, {"width", core.settings.width}, {"height", core.settings.height},
         {"format", core.settings.format}, {"queue_depth", core.settings.queue_depth},
         {"shows_cursor", core.settings.shows_cursor}, {"matrix", core.settings.matrix},
         {"color_space", core.settings.color_space}, {"interval_value", core.settings.min_interval.value},
         {"interval_timescale", core.settings.min_interval.timescale},
         {"scales_to_fit", core.settings.scales_to_fit}, {"preserves_aspect", core.settings.preserves_aspect},
         {"delegate", delegate != nullptr}});
  return self;
}

BOOL stream_add_output(id self, SEL, id output, long type, id queue, id* error_out) {
  StreamCore& core = *core_of(self);
  std::optional<std::int64_t> refused;
  {
    World& w = world();
    std::lock_guard lock(w.lock);
    refused = w.control.stream.add_output_error;
  }
  const char* why = nullptr;
  std::int64_t code = kInvalidParameter;
  if (refused) {
    why = "the stand-in refused the output";
    code = *refused;
  } else if (!output || !queue || type != SCStreamOutputTypeScreen) {
    why = "only a screen output with a queue can be added";
  } else if (!class_conformsToProtocol(output->isa, objc_getProtocol("SCStreamOutput"))) {
    why = "the output does not adopt SCStreamOutput";
  } else {
    std::lock_guard lock(core.lock);
    if (core.output) why = "the stream has a screen output already";
  }
  trace("call", "addStreamOutput:type:sampleHandlerQueue:error:",
        {{"type", type}, {"queue", queue ? dispatch_queue_get_label(ref<dispatch_queue_t>(queue)) : ""},
         {"refused", why ? why : ""}});
  if (why) {
    if (error_out) *error_out = static_cast<id>(keep_error(core, code, why));
    return NO;
  }
  std::lock_guard lock(core.lock);
  core.output = retain(output);
  core.queue = retain(queue);
  return YES;
}

BOOL stream_remove_output(id self, SEL, id output, long type, id* error_out) {
  StreamCore& core = *core_of(self);
  objc_object* old_output = nullptr;
  objc_object* old_queue = nullptr;
  {
    std::lock_guard lock(core.lock);
    if (core.output && core.output == output && type == SCStreamOutputTypeScreen) {
      old_output = std::exchange(core.output, nullptr);
      old_queue = std::exchange(core.queue, nullptr);
    }
  }
  trace("call", "removeStreamOutput:type:error:", {{"removed", old_output != nullptr}});
  if (!old_output) {
    if (error_out) *error_out = static_cast<id>(keep_error(core, kInvalidParameter, "no such output"));
    return NO;
  }
  release(old_output);
  release(old_queue);
  return YES;
}

// Sets a stream that was idle running: its clock, the world's list, its ticker.
void begin_running(const std::shared_ptr<StreamCore>& core) {
  core->driven = control().get().stream.clock == StreamClock::kDriven;
  {
    std::lock_guard ticking(core->tick_lock);
    core->interval_ns = interval_ns(core->settings);
    if (core->driven) {
      World& w = world();
      std::lock_guard lock(w.lock);
      core->start_ns = w.stream_clock_ns;
    } else {
      core->start_ns = sim_now_ns();
    }
    core->ticks = 0;
  }
  {
    std::lock_guard lock(core->lock);
    core->state = StreamCore::State::kRunning;
    if (core->delegate) retain(core->delegate);
    core->stop_ticker = false;
  }
  {
    World& w = world();
    std::lock_guard lock(w.lock);
    w.streams.push_back(core);
  }
  if (!core->driven) {
    core->ticker = std::thread(run_ticker, core);
    core->ticker_id = core->ticker.get_id();
  }
}

void stream_start(id self, SEL, void* completion) {
  std::shared_ptr<StreamCore> core = core_of(self);
  HeldBlock block(completion, kCompletion, "-[SCStream startCaptureWithCompletionHandler:]");
  const Control c = control().get();
  std::int64_t code = 0;
  const char* why = nullptr;
  bool idle;
  {
    std::lock_guard lock(core->lock);
    idle = core->state == StreamCore::State::kIdle && !core->starting;
  }
  const auto d = display(core->settings.display_id);
  const OSType f = core->settings.format;
  if (!idle) {
    code = kAttemptToStart, why = "the stream was started before";
  } else if (!screen_recording_granted()) {
    code = kUserDeclined, why = "the user declined screen capture for this app";
  } else if (!d || !d->online) {
    code = kNoCaptureSource, why = "the display is no longer there";
  } else if (f != kCVPixelFormatType_32BGRA && f != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange &&
             f != kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
    code = kInvalidParameter, why = "the pixel format is not supported";
  }
  trace("call", "SCStream start",
        {{"display", core->settings.display_id}, {"code", code}, {"held", c.stream.hold_start && !why}});
  if (why) {
    if (block) answer(std::move(block), make_error(kDomain, code, why));
    return;
  }
  if (c.stream.hold_start) {
    {
      std::lock_guard lock(core->lock);
      core->kept = retain(self);
      core->starting = true;
      core->held_start = std::move(block);
    }
    World& w = world();
    std::lock_guard lock(w.lock);
    w.starting.push_back(core);
    return;
  }
  {
    std::lock_guard lock(core->lock);
    core->kept = retain(self);
  }
  begin_running(core);
  if (block) answer(std::move(block), nullptr);
}

void forget_start(const std::shared_ptr<StreamCore>& core) {
  World& w = world();
  std::lock_guard lock(w.lock);
  std::erase(w.starting, core);
}

// Stops a running stream, or calls off a start still under way; false when
// there was neither. ScreenCaptureKit lets go of the stream.
bool stop_running(const std::shared_ptr<StreamCore>& core) {
  objc_object* delegate = nullptr;
  objc_object* kept = nullptr;
  HeldBlock start;
  bool running;
  {
    std::lock_guard lock(core->lock);
    running = core->state == StreamCore::State::kRunning;
    if (!running && !core->starting) return false;
    if (running) {
      core->state = StreamCore::State::kStopped;
      delegate = std::exchange(core->delegate, nullptr);
    }
    core->starting = false;
    start = std::move(core->held_start);
    kept = std::exchange(core->kept, nullptr);
  }
  if (running) {
    unregister(core);
    join_ticker(*core);
  } else {
    forget_start(core);
    if (start) answer(std::move(start), make_error(kDomain, kFailedToStart, "the stream was stopped before it started"));
  }
  if (delegate) release(delegate);
  if (kept) release(kept);
  return true;
}

void stream_stop(id self, SEL, void* completion) {
  std::shared_ptr<StreamCore> core = core_of(self);
  HeldBlock block(completion, kCompletion, "-[SCStream stopCaptureWithCompletionHandler:]");
  const bool was_running = stop_running(core);
  const bool hold = control().get().stream.hold_stop;
  trace("call", "SCStream stop", {{"display", core->settings.display_id}, {"was_running", was_running}, {"held", hold}});
  if (!block) return;
  if (hold) {
    std::lock_guard lock(core->lock);
    core->held.push_back(std::move(block));
    return;
  }
  answer(std::move(block), was_running ? nullptr : make_error(kDomain, kAttemptToStop, "the stream is not running"));
}

// The last reference goes: ScreenCaptureKit holds one while the stream runs,
// so it has stopped. Output calls already queued find no output; one under
// way on the output's queue is not waited for (the program drains its queue).
void stream_dealloc(id self, SEL) {
  std::shared_ptr<StreamCore> core = core_of(self);
  stop_running(core);
  join_ticker(*core);
  std::vector<HeldBlock> held;
  objc_object* output;
  objc_object* queue;
  {
    std::lock_guard lock(core->lock);
    core->stream = nullptr;
    output = std::exchange(core->output, nullptr);
    queue = std::exchange(core->queue, nullptr);
    held.swap(core->held);
  }
  if (output) release(output);
  if (queue) release(queue);
  delete static_cast<Stream*>(self);
}

}  // namespace

void define_screen_stream_classes() {
  g_filter = define_class("SCContentFilter", "NSObject", [](objc_class* c) { return new Filter(c); });
  add_method(g_filter, "initWithDisplay:excludingWindows:", imp(&filter_init), "@@:@@");

  g_configuration =
      define_class("SCStreamConfiguration", "NSObject", [](objc_class* c) { return new Configuration(c); });
  add_method(g_configuration, "setWidth:", imp(&config_set_width), "v@:Q");
  add_method(g_configuration, "setHeight:", imp(&config_set_height), "v@:Q");
  add_method(g_configuration, "width", imp(&config_width), "Q@:");
  add_method(g_configuration, "height", imp(&config_height), "Q@:");
  add_method(g_configuration, "setScalesToFit:", imp(&config_set_scales), "v@:c");
  add_method(g_configuration, "setPreservesAspectRatio:", imp(&config_set_aspect), "v@:c");
  add_method(g_configuration, "setPixelFormat:", imp(&config_set_format), "v@:I");
  add_method(g_configuration, "setColorMatrix:", imp(&config_set_matrix), "v@:^{__CFString=}");
  add_method(g_configuration, "setColorSpaceName:", imp(&config_set_space), "v@:^{__CFString=}");
  add_method(g_configuration, "setMinimumFrameInterval:", imp(&config_set_interval), "v@:{?=qiIq}");
  add_method(g_configuration, "setQueueDepth:", imp(&config_set_depth), "v@:q");
  add_method(g_configuration, "setShowsCursor:", imp(&config_set_cursor), "v@:c");

  g_stream = define_class("SCStream", "NSObject", [](objc_class* c) { return new Stream(c); });
  add_method(g_stream, "initWithFilter:configuration:delegate:", imp(&stream_init), "@@:@@@");
  add_method(g_stream, "addStreamOutput:type:sampleHandlerQueue:error:", imp(&stream_add_output), "c@:@q@^@");
  add_method(g_stream, "removeStreamOutput:type:error:", imp(&stream_remove_output), "c@:@q^@");
  add_method(g_stream, "startCaptureWithCompletionHandler:", imp(&stream_start), "v@:@?");
  add_method(g_stream, "stopCaptureWithCompletionHandler:", imp(&stream_stop), "v@:@?");
  add_method(g_stream, "dealloc", imp(&stream_dealloc), "v@:");

  for (StaticString* s : {&g_status_key, &g_matrix_709}) s->isa = string_class();
}

}  // namespace macsim::detail

extern "C" {

const CFStringRef SCStreamFrameInfoStatus = macsim::detail::ref<CFStringRef>(&macsim::detail::g_status_key);
const CFStringRef kCGDisplayStreamYCbCrMatrix_ITU_R_709_2 =
    macsim::detail::ref<CFStringRef>(&macsim::detail::g_matrix_709);

}  // extern "C"

namespace macsim {

std::size_t advance_stream_clock(std::chrono::nanoseconds by) {
  std::vector<std::shared_ptr<detail::StreamCore>> running;
  std::uint64_t clock;
  {
    detail::World& w = detail::world();
    std::lock_guard lock(w.lock);
    w.stream_clock_ns += static_cast<std::uint64_t>(std::max<std::int64_t>(by.count(), 0));
    clock = w.stream_clock_ns;
    running = w.streams;
  }
  std::size_t made = 0;
  for (const auto& core : running) {
    if (!core->driven) continue;
    for (;;) {
      {
        std::lock_guard ticking(core->tick_lock);
        const auto due =
            core->start_ns + static_cast<std::uint64_t>(std::llround(static_cast<double>(core->ticks + 1) * core->interval_ns));
        if (due > clock) break;
        ++core->ticks;
      }
      {
        std::lock_guard lock(core->lock);
        if (core->state != detail::StreamCore::State::kRunning) break;
      }
      detail::tick(core);
      ++made;
    }
  }
  return made;
}

std::size_t stop_streams() {
  std::vector<std::shared_ptr<detail::StreamCore>> running;
  {
    detail::World& w = detail::world();
    std::lock_guard lock(w.lock);
    running = w.streams;
  }
  const Control c = control().get();
  for (const auto& core : running) detail::stop_with_error(core, c.stream.stop_domain, c.stream.stop_code,
                                                           c.stream.stop_description);
  return running.size();
}

std::size_t answer_held_starts() {
  std::vector<std::shared_ptr<detail::StreamCore>> starting;
  {
    detail::World& w = detail::world();
    std::lock_guard lock(w.lock);
    starting.swap(w.starting);
  }
  std::size_t answered = 0;
  for (const auto& core : starting) {
    detail::HeldBlock block;
    {
      std::lock_guard lock(core->lock);
      if (!core->starting) continue;
      core->starting = false;
      block = std::move(core->held_start);
    }
    detail::begin_running(core);
    if (block) detail::answer(std::move(block), nullptr);
    ++answered;
  }
  return answered;
}

std::size_t running_streams() {
  detail::World& w = detail::world();
  std::lock_guard lock(w.lock);
  return w.streams.size();
}

}  // namespace macsim
