/*
 * Streams this Mac's picture to clients. open_sessions settles the kind of source, probes the
 * encoders at its size and builds one Sessions. For a client, choose_source picks the pattern, a
 * monitor or a leased virtual display and packs it as a SessionSource; serve_client takes that
 * through the handshake, capture, encoder, the core's session loop and the report. The sessions
 * share the mode with its display pool under mode_lock_ and the codec pool under codecs_lock_, so
 * what happens in one session can change what later ones get.
 */
#include "macos_host/apple/serve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"
#include "host_core/device_load.hpp"
#include "host_core/handshake.hpp"
#include "host_core/names.hpp"
#include "host_core/session.hpp"
#include "host_core/stream_choice.hpp"
#include "host_core/test_pattern.hpp"
#include "host_core/test_pointer.hpp"
#include "macos_host/apple/cursor.hpp"
#include "macos_host/apple/displays.hpp"
#include "macos_host/apple/encoder.hpp"
#include "macos_host/apple/input.hpp"
#include "macos_host/apple/power.hpp"
#include "macos_host/lines.hpp"
#include "macos_host/report.hpp"
#include "macsim/application_services.hpp"
#include "macsim/core_graphics.hpp"
#include "macsim/iokit.hpp"

namespace macos_host::apple::serve {
namespace {

// The name without Unicode white space at either end.
std::string_view trimmed(std::string_view name) {
  // Starting with the ends crossed makes an empty or all-blank name come out empty. For " Pad "
  // the loop leaves start 1 and end 4, so substr(1, 3) gives "Pad".
  std::size_t start = name.size();
  std::size_t end = 0;
  base::utf8::Cursor cursor(name);
  while (auto cp = cursor.next()) {
    // Invalid bytes do not count as white space, so they stay in the name.
    if (cp->valid && base::utf8::is_white_space(cp->value)) continue;
    start = std::min(start, cp->offset);
    end = cp->offset + cp->length;
  }
  return start >= end ? std::string_view() : name.substr(start, end - start);
}

}  // namespace

base::Result<VirtualDisplays::Display, VirtualDisplays::Error> VirtualDisplays::create(
    const host_core::display_lease::PanelMode& mode, std::string_view device_name) {
  const std::string_view name = trimmed(device_name);
  const std::string base_name =
      name.empty() ? fmt::format("KIVORA ({}x{})", mode.display_width, mode.display_height) : fmt::format("KIVORA - {}", name);
  std::string candidate = base_name;
  // Takes the first free number from 2 up: with "KIVORA - Pad" and "KIVORA - Pad 2" in use, the
  // next display is "KIVORA - Pad 3".
  for (unsigned n = 2; std::find(names_.begin(), names_.end(), candidate) != names_.end(); ++n)
    candidate = fmt::format("{} {}", base_name, n);
  auto display = Display::create(mode.display_width, mode.display_height, mode.refresh_millihertz, candidate);
  if (!display) return base::Err{std::move(display).error()};
  // Recorded only once the display exists, so a failed creation does not use up the name.
  names_.push_back(std::move(candidate));
  return std::move(display).value();
}

void VirtualDisplays::remove(Display display) {
  // Frees the name for the next display.
  std::erase(names_, display.name());
  // Dropping the display releases it.
}


namespace {

using host_core::server::CaptureSource;
using host_core::server::SessionError;
using host_core::server::SourceChoice;
using stream_error::StreamFailure;
using stream_error::StreamFailureKind;
namespace msg = protocol::control;

constexpr std::uint32_t kMaxPictureSide = 8192;

SessionError message(std::string text) { return SessionError::message(std::move(text)); }

// A display that cannot be listed or captured: the permission is the
// platform's error, the rest the session's.
SessionError capture_failure(const StreamFailure& failure) {
  if (failure.kind == StreamFailureKind::PermissionWithdrawn) {
    return platform_error(error::HostError::screen_capture_not_allowed(failure.message));
  }
  return message(fmt::format("cannot start the capture: {}", failure.message));
}

// Gives nothing when both sides fit. Width is checked first, so a picture with two bad sides is
// refused for its width.
std::optional<SessionError> size_refused(std::uint32_t width, std::uint32_t height) {
  for (const std::uint32_t side : {width, height}) {
    if (side < 2 || side > kMaxPictureSide) {
      return message(fmt::format("the display is {} pixels across; the protocol allows 2 to {}", side, kMaxPictureSide));
    }
  }
  return std::nullopt;
}

// The size is copied before the source moves away. The value loses its type here and serve_client
// casts it back unchecked, so it must stay a SessionSource. A lease inside the source lives as
// long as this shared value.
SourceChoice chosen(SessionSource source) {
  CaptureSource capture;
  capture.width = source.width;
  capture.height = source.height;
  capture.value = std::make_shared<SessionSource>(std::move(source));
  return SourceChoice{SourceChoice::Capture{std::move(capture)}};
}

// Check the size with size_refused first: sides up to 8192 fit into 16 bits, but an unchecked
// 65538 would wrap to 2.
SessionSource screen(const displays::Display& display) {
  SessionSource source;
  source.kind = SessionSource::Kind::Screen;
  source.display_id = display.id;
  source.width = static_cast<std::uint16_t>(display.pixel_width);
  source.height = static_cast<std::uint16_t>(display.pixel_height);
  return source;
}


// A failed send is ignored, because the callers are already returning an error of their own.
void say_goodbye(transport::control::ControlChannel& control) {
  (void)control.send(msg::Goodbye{msg::GoodbyeReason::Stopped});
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// Every later line of one session starts with this.
class SessionLines {
 public:
  explicit SessionLines(std::uint32_t id) : id_(id) {}
  template <class... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) const {
    // The inner text goes in as an argument, so braces that come from a name or an error are not
    // read as format fields.
    lines::write(fmt::format("session {}: {}", id_, fmt::format(format, std::forward<Args>(args)...)));
  }

 private:
  std::uint32_t id_;
};

// Call it after the session has ended. The end and bitrate line is always written; the others
// appear only when their part of the report has something to tell.
void summary_lines(const SessionLines& say, const host_core::session::SessionReport& report,
                   const SessionSource& source, const SessionCapturer& capturer) {
  if (report.keep_awake_error) say("the displays could not be kept on: {}", *report.keep_awake_error);
  const auto& rate = report.sender.rate;
  say("ended after {:.1f} s ({}); bitrate {} to {} kbit/s, mean {}, {} decreases, {} increases, {} frame-rate "
      "reductions",
      report.duration_s, host_core::session::debug_text(report.end_reason), rate.lowest_kbps, rate.highest_kbps,
      rate.mean_kbps, rate.decreases, rate.increases, rate.frame_rate_reductions);
  if (report.pipeline) {
    const auto& load = report.pipeline->encoder_load;
    if (load.frame_rate_reductions != 0 || load.frame_rate_restores != 0) {
      say("the encoder could not keep up: {} frame-rate reductions ({} undone), {} restores ({} failed), down to 1 "
          "frame in {}",
          load.frame_rate_reductions, load.reductions_undone, load.frame_rate_restores, load.failed_restores,
          load.highest_divisor);
    }
    if (auto line = host_core::device_load::describe(report.pipeline->device_load)) say("{}", *line);
  }
  if (report.pointer.on_device) {
    const auto& p = report.pointer;
    say("pointer on the device: {} readings, {} positions sent ({} repeats), {} shapes in {} messages ({} named "
        "again), {} sends failed",
        p.samples, p.positions_sent, p.repeats, p.shapes_sent, p.shape_messages, p.shapes_reused, p.send_errors);
  }
  if (report.input) {
    const auto& in = *report.input;
    const auto& st = in.stats;
    // Messages that arrived while input was off count here too, so a session with nothing but
    // those still gets its line.
    if (st.touch_messages + st.pen_messages + in.ignored_while_off != 0) {
      say("input: {} touch and {} pen messages; {} touch frames and {} pen samples applied; {} over the rate limit, "
          "{} ignored, {} while input was off, {} failed",
          st.touch_messages, st.pen_messages, st.touch_frames_applied, st.pen_samples_applied, st.rate_limited,
          st.ignored, in.ignored_while_off, st.sink_errors);
    }
  }
  if (source.kind == SessionSource::Kind::Pattern && capturer.pattern() != nullptr) {
    say("the test pattern reached frame {}", capturer.pattern()->pattern().frame());
  }
}

}  // namespace

host_core::server::SessionError platform_error(error::HostError e) {
  // The text is taken before `e` moves into the any, which carries the typed error along with the
  // words.
  std::string text = e.text();
  return SessionError::platform(host_core::server::PlatformError{std::move(text), std::any(std::move(e))});
}

// ---- SessionCapturer ----

base::Result<std::optional<capture::Captured>, host_core::pipeline::PipelineError> SessionCapturer::capture(
    std::chrono::microseconds timeout) {
  // screen_ decides which source answers. pattern_ is used without a check, so it must be set
  // whenever screen_ is not.
  if (screen_) return screen_->capture(timeout);
  return pattern_->capture(timeout);
}

base::Result<std::optional<capture::Captured>, host_core::pipeline::PipelineError>
SessionCapturer::capture_current() {
  if (screen_) return screen_->capture_current();
  return pattern_->capture_current();
}

base::Result<void, host_core::pipeline::PipelineError> SessionCapturer::reinitialize() {
  if (screen_) return screen_->reinitialize();
  // The pattern has no stream to restart, so this succeeds at once.
  return base::ok;
}

// ---- Sessions ----

Sessions::Sessions(cli::ServeArgs args, transport::clock::MonotonicClock epoch,
                   std::shared_ptr<host_core::input::InputPolicy> input_policy, Mode mode,
                   codec_pool::CodecPool codecs)
    : args_(std::move(args)),
      epoch_(std::move(epoch)),
      input_policy_(std::move(input_policy)),
      session_limit_(std::max<std::uint32_t>(args_.max_devices, 1)),
      mode_(std::move(mode)),
      codecs_(std::move(codecs)) {}

// Gives a copy, which stays usable after the lock is gone while other sessions change the pool.
std::vector<protocol::Codec> Sessions::encoders() {
  std::lock_guard lock(codecs_lock_);
  return codecs_.offered();
}

// A snapshot: Virtual can turn into Monitor while the host serves, when choose_source finds the
// classes missing.
Mode::Kind Sessions::mode_kind() {
  std::lock_guard lock(mode_lock_);
  return mode_.kind();
}

// Looks the display up for each session, so the size is the one listed now. It leaves mode_lock_
// alone, because choose_source already holds it during the call.
host_core::server::SessionResult<SourceChoice> Sessions::monitor_source(std::uint32_t display_id) {
  auto found = displays::find(display_id);
  if (!found) return base::Err{capture_failure(found.error())};
  if (auto refused = size_refused(found->pixel_width, found->pixel_height)) return base::Err{std::move(*refused)};
  return chosen(screen(*found));
}

// Holds mode_lock_ from start to end, so clients choose their sources one at a time; a client that
// waits for its new display to be listed keeps the others waiting too.
host_core::server::SessionResult<SourceChoice> Sessions::choose_source(const host_core::server::Panel& panel,
                                                                      const host_core::server::ClientLink& link,
                                                                      const host_core::server::StopFlag& stop) {
  std::lock_guard lock(mode_lock_);
  // Checked after the lock is taken: the wait for it can be long, and the connection may have
  // become pointless meanwhile.
  if (stop.load()) {
    // The core's flag is set by a newer connection of the device and by the
    // engine stopping alike; only the first is a take-over.
    if (!link.superseded || !link.superseded->load()) {
      // A missing flag is treated like one that is not set: the engine is stopping.
      return base::Err{message(fmt::format("{} connected while the host stops", link.device.name))};
    }
    return base::Err{message(fmt::format(
        "{}'s earlier connection gave way to a newer one while it waited for its display", link.device.name))};
  }
  switch (mode_.kind()) {
    case Mode::Kind::TestPattern: {
      // The size follows from the panel; no display is looked up for the pattern.
      const auto [width, height] = host_core::test_pattern::pattern_size(panel.display_width, panel.display_height);
      SessionSource source;
      source.kind = SessionSource::Kind::Pattern;
      source.width = static_cast<std::uint16_t>(width);
      source.height = static_cast<std::uint16_t>(height);
      return chosen(std::move(source));
    }
    case Mode::Kind::Monitor:
      return monitor_source(mode_.display_id());
    case Mode::Kind::Virtual:
      // The one mode that goes on below, where a display has to be leased.
      break;
  }

  const std::string name = host_core::names::clean_device_name(link.device.name);
  const host_core::display_lease::PanelMode wanted{panel.display_width, panel.display_height,
                                                   panel.refresh_millihertz};
  // The pool may hand back a display it already has; `created` tells the two cases apart for the
  // log.
  auto acquired = mode_.pool().acquire(link.device.key, wanted, name, std::chrono::steady_clock::now());
  if (acquired) {
    const VirtualDisplays::Display& display = acquired->entry.display;
    const std::uint32_t id = display.id();
    lines::writef("host: {} virtual display {} (\"{}\") for a {}x{} panel", acquired->created ? "created" : "reusing",
                  id, display.name(), panel.display_width, panel.display_height);
    host_core::display_lease::LeaseGuard lease = std::move(acquired->guard);
    // Dropping `lease` on the way out gives the display back.
    auto listed = displays::wait_until_listed(id, kListingWait);
    if (!listed) return base::Err{capture_failure(listed.error())};
    if (auto refused = size_refused(listed->pixel_width, listed->pixel_height)) return base::Err{std::move(*refused)};
    SessionSource source = screen(*listed);
    // On success the lease moves into the source, so the display stays leased for as long as the
    // session's source lives.
    source.lease.emplace(std::move(lease));
    return chosen(std::move(source));
  }

  const VirtualDisplays::Error& failure = acquired.error();
  // Two kinds end the session here; Unsupported leaves the switch and goes on to mirroring.
  switch (failure.kind()) {
    case VirtualDisplays::Error::Kind::Failed:
      return base::Err{message(failure.text())};
    case VirtualDisplays::Error::Kind::CaptureNotAllowed:
      return base::Err{platform_error(error::HostError::screen_capture_not_allowed(failure.message()))};
    case VirtualDisplays::Error::Kind::Unsupported:
      break;
  }
  // A panel the plan refuses is Unsupported too: only a Mac without the
  // private classes gives virtual displays up for every session.
  const bool classes_missing = !virtual_display::PrivateApi::look_up().ok();
  if (classes_missing) {
    lines::writef("host: virtual displays are not supported on this Mac ({}); mirroring display 0 instead",
                  failure.text());
  } else {
    lines::writef("host: no virtual display for {}'s {}x{} panel ({}); mirroring display 0 for this session",
                  link.device.name, panel.display_width, panel.display_height, failure.text());
  }
  auto picked = displays::pick(0);
  if (!picked) {
    // The missing permission keeps its platform type, so the caller can tell it from errors that
    // are only text.
    if (picked.error().kind() == error::HostError::Kind::ScreenCaptureNotAllowed) {
      return base::Err{platform_error(std::move(picked).error())};
    }
    return base::Err{message(picked.error().text())};
  }
  if (classes_missing) {
    // The pool still holds whatever earlier sessions lease; it goes with the engine.
    retired_pool_.push_back(std::move(mode_));
    // mode_ was moved from above, so it needs a new value before the lock is released. Later
    // clients then go straight to the monitor branch.
    mode_ = Mode::monitor(picked->id);
    // Read by the mirror watch through mirrors_for_good().
    mirrors_for_good_.store(true);
  }
  // When only this panel was refused, mode_ is still Virtual, so the next client is tried with a
  // virtual display again.
  return monitor_source(picked->id);
}

// Returns an error whatever the verdict: KeepsFailing becomes the platform's missing-encoder
// error, any other a message of the session.
host_core::server::SessionResult<void> Sessions::encoder_verdict(codec_pool::EncoderVerdict verdict,
                                                                 protocol::Codec codec, const std::string& failure) {
  std::string text = codec_pool::verdict_text(verdict, codec, failure);
  if (verdict == codec_pool::EncoderVerdict::KeepsFailing) {
    return base::Err{platform_error(error::HostError::no_hardware_encoder(std::move(text)))};
  }
  return base::Err{message(std::move(text))};
}

// Runs one session from the greeted client to the written report, then lets the codec pool judge
// its encoder. Capture and encoder failures after the handshake say goodbye to the device before
// they return. `client` is held by value, so its source, and a lease in it, last until the end.
host_core::server::SessionResult<void> Sessions::serve_client(host_core::server::GreetedClient client,
                                                              const host_core::server::StopFlag& stop) {
  host_core::server::ClientLink& link = client.link;
  // Borrowed from `client`; the cast relies on chosen() having stored a SessionSource.
  const auto* source = static_cast<const SessionSource*>(client.source.value.get());
  if (source == nullptr) return base::Err{message("the session has no picture source")};
  const bool is_pattern = source->kind == SessionSource::Kind::Pattern;

  // Taken before the link's video channel moves away, and read once the session is over.
  const host_core::server::SecurityProbe probe = link.security_probe();
  std::vector<protocol::Codec> offered;
  std::vector<protocol::Codec> order;
  {
    // Both lists are copied under one lock, so they describe the same state of the pool.
    std::lock_guard lock(codecs_lock_);
    offered = codecs_.offered();
    order = codecs_.order();
  }
  const auto& choice = client.stream_choice;
  host_core::handshake::HostOffer offer;
  offer.encoders = offered;
  offer.preference = host_core::stream_choice::preference(choice.video, client.hello.decoders, offered, order);
  const std::string described = host_core::stream_choice::describe(choice, client.hello.decoders, offered);
  offer.session_id = report::new_session_id();
  offer.max_refresh_millihertz = args_.max_fps * 1000;
  if (const auto& fps = choice.frame_rate.fps) {
    // In thousandths of a hertz, and a choice can only lower the limit: with max_fps 60, a choice
    // of 30 gives min(60000, 30000) = 30000, and a choice of 120 leaves 60000.
    offer.max_refresh_millihertz = std::min(offer.max_refresh_millihertz, *fps * 1000);
  }
  offer.video_port = link.video_port;
  offer.width = source->width;
  offer.height = source->height;
  offer.pointer = true;

  const auto start = client.orientation_switch.initial();
  auto accepted = host_core::handshake::answer_hello(
      *link.control, client.hello, offer, start.orientation == protocol::orientation::Orientation::Portrait,
      start.follow_rotation);
  if (!accepted) {
    return base::Err{message(fmt::format("handshake with {}: {}", link.peer.text(), accepted.error().text()))};
  }
  // From here on the agreed values count, not the offered ones.
  const std::uint32_t id = accepted->session_id;
  const std::uint32_t width = accepted->stream_width;
  const std::uint32_t height = accepted->stream_height;
  const std::uint32_t frame_rate_mhz = accepted->frame_rate_millihertz;
  const protocol::Codec codec = accepted->codec;
  const bool device_pointer = accepted->pointer_forwarding;
  const SessionLines say(id);

  // Started before capture and encoder are set up: it owns the video channel meanwhile and answers
  // the device's pings, until finish() hands the channel back.
  auto warmup = host_core::session::SessionWarmup::start(std::move(link.video), id, epoch_);

  // The picture is the agreed stream's size; capture scales the display into it.
  std::optional<SessionCapturer> capturer;
  // Stays null when the pointer is part of the video.
  std::unique_ptr<host_core::pointer::PointerSource> pointer;
  if (is_pattern) {
    std::optional<host_core::test_pointer::TestPointer> drawn;
    // The pointer is either sent apart or drawn into the pattern, never both.
    if (device_pointer) {
      pointer = std::make_unique<host_core::test_pointer::TestPointerSource>(width, height, epoch_);
    } else {
      drawn.emplace(width, height);
    }
    capturer.emplace(std::make_unique<test_pattern::TestPatternCapturer>(
        host_core::test_pattern::TestPattern(width, height), epoch_, std::move(drawn)));
  } else {
    auto started = capture::ScreenCapturer::start(source->display_id, width, height, frame_rate_mhz, device_pointer,
                                                  epoch_);
    if (!started) {
      say_goodbye(*link.control);
      return base::Err{capture_failure(started.error())};
    }
    capturer.emplace(std::move(started).value());
    if (device_pointer) pointer = std::make_unique<cursor::CursorSource>(source->display_id, epoch_);
  }

  host_core::session::SessionConfig config;
  // A frame rate fixed by the stream choice turns this off.
  config.device_load = !choice.frame_rate.fps.has_value();
  config.sender.fec = args_.fec;
  config.min_bitrate_kbps = args_.min_bitrate_kbps;
  config.max_bitrate_kbps = args_.bitrate_kbps;
  // Worked out after both bitrate limits are set, because it is derived from the config; the
  // encoder opens at its starting rate.
  const transport::congestion::RateConfig rate = config.rate_for_stream(width, height);

  auto opened = encoder::VtEncoder::open({width, height, frame_rate_mhz, rate.start_kbps, codec}, epoch_);
  if (!opened) {
    say_goodbye(*link.control);
    codec_pool::EncoderVerdict verdict;
    {
      std::lock_guard lock(codecs_lock_);
      // The pool hears of an encoder that did not even open, and its verdict decides which error
      // the session ends with. The lock covers just this call, not the making of the text.
      verdict = codecs_.encoder_failed(codec, false);
    }
    return encoder_verdict(verdict, codec, opened.error());
  }
  encoder::VtEncoder& encoder = **opened;

  // The rate is agreed in thousandths, so 59940 shows as 59.94 fps.
  say("{} over {}, {} {}x{} at {:.2f} fps, {} kbit/s at the start ({} to {}), encoder {}, {}{}", link.peer.text(),
      host_core::server::origin_word(link.origin), cli::codec_name(codec), width, height,
      static_cast<double>(frame_rate_mhz) / 1000.0, rate.start_kbps, rate.min_kbps, rate.max_kbps, encoder.name(),
      accepted->orientation == protocol::orientation::Orientation::Portrait ? "portrait" : "landscape",
      accepted->follow_rotation ? ", following the device's rotation" : "");
  say("the mouse pointer is {}",
      device_pointer ? "drawn by the device, sent apart from the video" : "in the video");
  say("{}", described);

  // The pattern has no display of its own, so touches on it go to the main display.
  const std::uint32_t input_display = is_pattern ? CGMainDisplayID() : source->display_id;
  host_core::input::SessionInput session_input = input::session_input(
      input_policy_, input_display, [](std::string_view line) { lines::write(line); });

  // Read first, because finish() consumes the warm-up.
  const std::uint64_t pings = warmup.ping_count();
  auto video = std::move(warmup).finish();
  if (!video) return base::Err{message(fmt::format("session {}: the video channel was lost", id))};
  if (pings != 0) say("answered {} pings while the session was being prepared", pings);

  auto power = std::make_shared<power::DisplaySleepAssertion>();
  // Returns when the session is over. Capturer and encoder are only lent, because their counters
  // are read below; the video channel, the input and the pointer source are given away.
  host_core::session::SessionReport session_report = host_core::session::run_session(
      link.control, std::move(video), host_core::handshake::to_hello_accept(*accepted, link.video_port), *capturer,
      encoder, epoch_, config, stop, power, std::move(session_input), client.orientation_switch, std::move(pointer));
  // Drops an assertion the session left held now, so the displays may sleep while the report is
  // written.
  if (power->held()) power->release();

  session_report.security = probe.report();
  say("{}", probe.log_line());
  summary_lines(say, session_report, *source, *capturer);

  report::ReportValues values;
  values.transport = std::string(host_core::server::origin_word(link.origin));
  values.source = std::string(cli::word(args_.source));
  if (!is_pattern) {
    values.display_id = source->display_id;
    // Looked up again after the session; a display that has gone by then leaves the monitor number
    // unset.
    if (auto found = displays::find(source->display_id)) values.monitor = found->index;
  }
  values.encoder = encoder.name();
  values.codec = std::string(cli::codec_name(codec));
  values.width = static_cast<std::uint16_t>(width);
  values.height = static_cast<std::uint16_t>(height);
  values.frame_rate_millihertz = frame_rate_mhz;
  values.bitrate_kbps = args_.bitrate_kbps;
  values.min_bitrate_kbps = args_.min_bitrate_kbps;
  // Read after the loop has ended, in one go, so the three numbers belong together.
  const encoder::Counts counts = encoder.counts();
  values.forced_keyframes_missed = counts.forced_missed;
  values.frames_dropped_by_encoder = counts.dropped;
  values.encoded_frames_discarded = counts.discarded;
  // The pattern capturer has no such count, so the value keeps its default.
  if (capturer->screen() != nullptr) values.frames_replaced_before_encoding = capturer->screen()->frames_replaced();
  const auto not_flushed = [&](std::string_view text) { say("{}", text); };
  // A report that cannot be written is only logged; it does not change the session's result.
  if (auto written = report::write_report(args_.metrics_dir, values, session_report, not_flushed)) {
    say("report written to {}", written->string());
  } else {
    say("cannot write the report: {}", written.error().text);
  }

  const std::optional<std::string> failure = encoder.failure();
  // Without a pipeline report, no frame counts as encoded.
  const std::uint64_t frames = session_report.pipeline ? session_report.pipeline->frames_encoded : 0;
  const codec_pool::SessionOutcome outcome =
      codec_pool::judge(failure.has_value(), codec_pool::whole_seconds(session_report.duration_s), frames);
  std::optional<codec_pool::EncoderVerdict> verdict;
  {
    std::lock_guard lock(codecs_lock_);
    // Every session that gets this far is recorded, not just those whose encoder failed, so the
    // pool sees good runs as well.
    verdict = codecs_.record(codec, outcome);
  }
  // No verdict means the session ends well. The fallback text covers a verdict for which the
  // encoder gave no failure text.
  if (verdict) return encoder_verdict(*verdict, codec, failure.value_or("unknown failure"));
  return base::ok;
}

// ---- open_sessions ----

base::Result<std::unique_ptr<Sessions>, error::HostError> open_sessions(
    cli::ServeArgs args, transport::clock::MonotonicClock epoch,
    std::shared_ptr<host_core::input::InputPolicy> input_policy) {
  std::optional<Mode> mode;
  std::uint32_t probe_width = 0, probe_height = 0;
  // A virtual monitor is tested first, so it wins over a test pattern source.
  if (args.monitor.is_virtual()) {
    // The preflight asks without a prompt, and the request may show one. Its answer is ignored:
    // this open fails either way, and a later one finds the permission if it was granted.
    if (!CGPreflightScreenCaptureAccess()) {
      (void)CGRequestScreenCaptureAccess();
      return base::Err{error::HostError::screen_capture_not_allowed(kScreenCaptureDenied)};
    }
    lines::writef(
        "host: virtual display mode: a display is created for each client's panel (encoders are probed at {}x{}, a "
        "typical tablet panel, because the real panel is only known per session)",
        kVirtualProbeWidth, kVirtualProbeHeight);
    probe_width = kVirtualProbeWidth;
    probe_height = kVirtualProbeHeight;
    mode.emplace(Mode::virtual_displays());
  } else if (args.source == cli::PictureSource::TestPattern) {
    lines::writef("host: streaming the test pattern (at the client's panel size, at most {}x{})", kPatternProbeWidth,
                  kPatternProbeHeight);
    probe_width = kPatternProbeWidth;
    probe_height = kPatternProbeHeight;
    mode.emplace(Mode::test_pattern());
  } else {
    auto picked = displays::pick(args.monitor.position());
    if (!picked) return base::Err{std::move(picked).error()};
    lines::writef("host: display {} (id {}) is {}x{} pixels", picked->index, picked->id, picked->pixel_width,
                  picked->pixel_height);
    // The encoders are probed at the real size of the display, since one that works for a small
    // picture may refuse a large one.
    probe_width = picked->pixel_width;
    probe_height = picked->pixel_height;
    mode.emplace(Mode::monitor(picked->id));
  }

  const std::vector<protocol::Codec> order = cli::preference(args.codec);
  std::vector<protocol::Codec> available;
  std::vector<std::string> reasons;
  // Walks the codecs in order of preference, so the available ones stay sorted: if the second of
  // three fails, the first and third remain in that order. A failed probe only leaves its codec
  // out.
  for (const protocol::Codec codec : order) {
    const std::string_view word = cli::codec_name(codec);
    auto probed = encoder::probe_codec(codec, probe_width, probe_height, args.bitrate_kbps);
    if (probed) {
      lines::writef("host: {} available ({})", word, *probed);
      available.push_back(codec);
    } else {
      lines::writef("host: {} not available ({})", word, probed.error());
      reasons.push_back(fmt::format("{}: {}", word, probed.error()));
    }
  }
  // Only a Mac without any usable codec fails the open, and the error then lists the reason for
  // each codec tried.
  if (available.empty()) {
    std::string detail;
    for (const std::string& r : reasons) detail += (detail.empty() ? "" : "; ") + r;
    return base::Err{error::HostError::no_hardware_encoder(std::move(detail))};
  }
  codec_pool::CodecPool pool(std::move(available), order);
  lines::writef("host: offering {} (best first)", joined(cli::codec_names(pool.offered())));

  // Read here because the policy moves into the sessions at the end.
  const host_core::input::InputMode input_mode = input_policy->mode();
  if (input_mode != host_core::input::InputMode::On) {
    lines::writef("host: touch and pen input: {}", host_core::input::to_string(input_mode));
  } else if (AXIsProcessTrusted()) {
    lines::write("host: touch and pen input: on");
  } else {
    // Missing permission to post input does not fail the open: the picture can be streamed without
    // it.
    lines::writef("host: touch and pen input is on, but cannot be posted: {}", input::kAccessibilityMissing);
  }

  return std::make_unique<Sessions>(std::move(args), std::move(epoch), std::move(input_policy), std::move(*mode),
                                    std::move(pool));
}

}  // namespace macos_host::apple::serve
