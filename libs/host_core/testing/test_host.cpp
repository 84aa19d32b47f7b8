/*
 * Serves one streaming session for each greeted device, with the test pattern as the picture.
 * serve_client answers the Hello, and the accepted answer then fixes the session id, the frame
 * rate and who shows the pointer. A warm-up holds the video channel while capturer and encoder are
 * built, and gives it back for run_session, whose report is completed and written at the end. A
 * failed handshake or a busy video channel ends the call with an error and no report, while a
 * report that cannot be written is only logged.
 */
#include "host_core/testing/test_host.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/random.hpp"
#include "host_core/device_load.hpp"
#include "host_core/handshake.hpp"
#include "host_core/input/log_sink.hpp"
#include "host_core/stream_choice.hpp"
#include "host_core/test_pattern.hpp"
#include "host_core/test_pointer.hpp"

namespace host_core::testing {

namespace {

constexpr std::array kCodecOrder = {protocol::Codec::Hevc, protocol::Codec::H264};

// The whole pattern is the "desktop" input lands on.
class PatternTarget final : public input::InputTarget {
 public:
  PatternTarget(std::uint32_t width, std::uint32_t height) : rect_{0, 0, width, height} {}
  // The same rectangle on every call, as the pattern's size is fixed for the session.
  std::optional<input::Rect> rect() override { return rect_; }

 private:
  input::Rect rect_;
};

// Draws again on 0, so an id is nonzero. The id also names the report file.
std::uint32_t new_session_id() {
  for (;;) {
    if (const std::uint32_t id = base::random_u32(); id != 0) return id;
  }
}


}  // namespace

TestHost::TestHost(TestHostConfig config) : config_(std::move(config)) {}

// Succeeds for any panel without waiting on anything, which is why the link and the stop flag go
// unused.
server::SessionResult<server::SourceChoice> TestHost::choose_source(const server::Panel& panel,
                                                                    const server::ClientLink& /*link*/,
                                                                    const server::StopFlag& /*stop*/) {
  const auto [width, height] = test_pattern::pattern_size(panel.display_width, panel.display_height);
  server::CaptureSource source;
  source.width = static_cast<std::uint16_t>(width);
  source.height = static_cast<std::uint16_t>(height);
  return server::SourceChoice{server::SourceChoice::Capture{std::move(source)}};
}

server::SessionResult<void> TestHost::serve_client(server::GreetedClient client, const server::StopFlag& stop) {
  server::ClientLink& link = client.link;
  const base::LogSink& log = config_.log;
  const std::uint32_t width = client.source.width;
  const std::uint32_t height = client.source.height;
  const auto start = client.orientation_switch.initial();

  handshake::HostOffer offer;
  offer.encoders = encoders();
  offer.preference =
      stream_choice::preference(client.stream_choice.video, client.hello.decoders, offer.encoders, kCodecOrder);
  offer.session_id = new_session_id();
  offer.max_refresh_millihertz = config_.refresh_limit_hz * 1000;
  // The device's choice can only lower the limit: with 60 Hz configured, 30 fps gives min(60000,
  // 30000) = 30000 millihertz, while 120 fps leaves 60000.
  if (const auto& fps = client.stream_choice.frame_rate.fps) {
    offer.max_refresh_millihertz = std::min(offer.max_refresh_millihertz, *fps * 1000);
  }
  offer.video_port = link.video_port;
  offer.width = client.source.width;
  offer.height = client.source.height;
  offer.pointer = true;

  auto accepted = handshake::answer_hello(*link.control, client.hello, offer,
                                          start.orientation == orientation::Orientation::Portrait,
                                          start.follow_rotation);
  if (!accepted.ok()) {
    return base::Err{server::SessionError::message(
        fmt::format("answering the Hello of {}: {}", link.peer.text(), accepted.error().text()))};
  }
  const std::uint32_t id = accepted->session_id;

  // Takes the video channel out of the link, so link.video must not be used from here on; finish()
  // below hands the channel back.
  auto warmup = session::SessionWarmup::start(std::move(link.video), id, config_.clock);
  // Capture and encoder open while the warm-up answers the device.
  std::optional<test_pointer::TestPointer> drawn_pointer;
  std::unique_ptr<pointer::PointerSource> pointer_source;
  // Exactly one of the two pointers gets set. With both, the device would show the pointer twice;
  // with neither, not at all.
  if (accepted->pointer_forwarding) {
    pointer_source = std::make_unique<test_pointer::TestPointerSource>(width, height, config_.clock);
  } else {
    drawn_pointer.emplace(width, height);
  }
  PatternCapturer capturer(width, height, config_.clock, std::move(drawn_pointer));
  PassThroughEncoder encoder(accepted->frame_rate_millihertz, config_.frame_bytes);

  // The count has to be read before finish(), which consumes the warm-up.
  if (const auto pings = warmup.ping_count(); pings != 0) {
    log(fmt::format("session {}: answered {} pings while the session was being prepared", id, pings));
  }
  auto video = std::move(warmup).finish();
  if (!video) return base::Err{server::SessionError::message(fmt::format("session {}: the video channel is still in use", id))};
  log(fmt::format("session {}: {}", id,
                  stream_choice::describe(client.stream_choice, client.hello.decoders, offer.encoders)));

  // A copy, because config_ is const and shared by the serving threads. The settings assigned
  // below replace whatever the caller put in config_.session.
  session::SessionConfig session_config = config_.session;
  session_config.capture_timeout = std::chrono::milliseconds(10);
  session_config.max_capture_recoveries = 10;
  session_config.encoder_load = true;
  session_config.device_load = config_.device_load;

  input::SessionInput input{
      .policy = config_.input_policy,
      .sink_factory = [log]() -> base::Result<std::unique_ptr<input::InputSink>, std::string> {
        return std::unique_ptr<input::InputSink>(std::make_unique<input::log_sink::LogSink>(log));
      },
      .target = std::make_unique<PatternTarget>(width, height),
      .log = log,
  };

  // Obtained before the session starts and read after it ends, for both the report and the log
  // line.
  const server::SecurityProbe probe = link.security_probe();
  // Returns once the session is over. Capturer, encoder and clock outlive it because they belong
  // to this call or to the host.
  session::SessionReport report = session::run_session(
      link.control, std::move(video), handshake::to_hello_accept(*accepted, link.video_port), capturer, encoder,
      config_.clock, session_config, stop, power_, std::move(input), client.orientation_switch,
      std::move(pointer_source));
  // Must come before write_report, or the file would lack the probe's findings.
  report.security = probe.report();
  log(fmt::format("session {}: {}", id, probe.log_line()));
  if (report.pipeline) {
    if (auto line = device_load::describe(report.pipeline->device_load)) log(fmt::format("session {}: {}", id, *line));
  }

  // monitor and display_id keep their default of none, since no real screen is captured.
  PlatformKeys keys;
  keys.transport = std::string(server::origin_word(link.origin));
  keys.codec = std::string(stream_choice::codec_word(accepted->codec));
  keys.width = accepted->stream_width;
  keys.height = accepted->stream_height;
  keys.frame_rate_millihertz = accepted->frame_rate_millihertz;
  // Read after the session, so this is the last bitrate applied, or 0 if none was.
  keys.bitrate_kbps = encoder.bitrate_kbps();
  keys.min_bitrate_kbps = session_config.min_bitrate_kbps;
  // A failed write does not fail the session: the reason is logged and the call still returns ok.
  if (auto written = write_report(config_.metrics_dir, keys, report); written.ok()) {
    log(fmt::format("session {}: ended ({}), report in {}", id, session::debug_text(report.end_reason),
                    written->string()));
  } else {
    log(fmt::format("session {}: ended ({}); the report was not written: {}", id,
                    session::debug_text(report.end_reason), written.error()));
  }
  return base::ok;
}

}  // namespace host_core::testing
