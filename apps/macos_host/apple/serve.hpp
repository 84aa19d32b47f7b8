#pragma once
// The macOS session host: what the core's server asks, for every admitted
// and authenticated device, which picture to stream (choose_source), and then
// to serve the device from the Hello answer to the written report
// (serve_client). One Sessions lives per engine start; the server calls it
// from one thread per session, so several sessions run through it at once.
//
// Shared state and its locks: the picture mode behind mode_lock_, held for
// a whole choose_source (virtual displays are made one at a time, on the
// main queue: nothing on the main thread may wait for a session); the codec
// pool behind codecs_lock_, held only to copy the offer, to judge a failure
// and for encoders(), never with another lock. Everything a session writes
// goes through the layer's line writer ("host: ...", "session {id}: ...").

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "host_core/display_lease.hpp"
#include "host_core/input.hpp"
#include "host_core/pipeline.hpp"
#include "host_core/server.hpp"
#include "macos_host/apple/capture.hpp"
#include "macos_host/apple/test_pattern.hpp"
#include "macos_host/apple/virtual_display.hpp"
#include "macos_host/cli.hpp"
#include "macos_host/codec_pool.hpp"
#include "macos_host/error.hpp"
#include "transport/clock.hpp"
#include "transport/secure/keys.hpp"

namespace macos_host::apple::serve {


class VirtualDisplays {
 public:
  using Display = virtual_display::VirtualDisplay;
  using Error = virtual_display::VirtualDisplayError;

  // A display for the panel, named "KIVORA - {name}" (the name trimmed of
  // white space) or "KIVORA ({w}x{h})" without one, with " 2", " 3" ...
  // added while a live display of this factory has the name.
  base::Result<Display, Error> create(const host_core::display_lease::PanelMode& mode, std::string_view device_name);
  void remove(Display display);

  // The names of the live displays, in creation order.
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

static_assert(host_core::display_lease::DisplayFactory<VirtualDisplays>);


using Leases = host_core::display_lease::DisplayLeases<VirtualDisplays, transport::secure::keys::PublicKey>;

// The probe sizes of the modes without a display of their own.
inline constexpr std::uint32_t kVirtualProbeWidth = 2560, kVirtualProbeHeight = 1600;
inline constexpr std::uint32_t kPatternProbeWidth = 1920, kPatternProbeHeight = 1080;
// How long a new virtual display may take to appear in ScreenCaptureKit's list.
inline constexpr std::chrono::seconds kListingWait{3};

inline constexpr const char* kScreenCaptureDenied = "CGPreflightScreenCaptureAccess says the permission is not granted";

// What sessions stream: a pool of leased virtual displays keyed by the
// device's key (no hold time), one existing display, or the test pattern.
// A Virtual mode turns into Monitor 0 at most once, for good.
class Mode {
 public:
  enum class Kind : std::uint8_t { Virtual, Monitor, TestPattern };

  static Mode virtual_displays() { return Mode(Kind::Virtual, 0, std::make_unique<Leases>(VirtualDisplays())); }
  static Mode monitor(std::uint32_t display_id) { return Mode(Kind::Monitor, display_id, nullptr); }
  static Mode test_pattern() { return Mode(Kind::TestPattern, 0, nullptr); }

  Kind kind() const { return kind_; }
  // Monitor only.
  std::uint32_t display_id() const { return display_id_; }
  // Virtual only.
  Leases& pool() { return *pool_; }

 private:
  Mode(Kind kind, std::uint32_t id, std::unique_ptr<Leases> pool)
      : kind_(kind), display_id_(id), pool_(std::move(pool)) {}

  Kind kind_;
  std::uint32_t display_id_;
  std::unique_ptr<Leases> pool_;  // dropping it removes the displays it holds
};

// The chosen picture, carried through the core in CaptureSource::value.
// Dropping it gives a leased display back.
struct SessionSource {
  enum class Kind : std::uint8_t { Screen, Pattern };
  Kind kind = Kind::Pattern;
  std::uint32_t display_id = 0;  // screens only
  std::uint16_t width = 0, height = 0;
  std::optional<host_core::display_lease::LeaseGuard> lease;
};

// Either capturer a session streams from, as the core's Capturer. Dropping
// a screen capturer closes its stream.
class SessionCapturer final : public host_core::pipeline::Capturer<capture::PixelFrame> {
 public:
  explicit SessionCapturer(std::unique_ptr<capture::ScreenCapturer> screen) : screen_(std::move(screen)) {}
  explicit SessionCapturer(std::unique_ptr<test_pattern::TestPatternCapturer> pattern)
      : pattern_(std::move(pattern)) {}

  base::Result<std::optional<capture::Captured>, host_core::pipeline::PipelineError> capture(
      std::chrono::microseconds timeout) override;
  base::Result<std::optional<capture::Captured>, host_core::pipeline::PipelineError> capture_current() override;
  base::Result<void, host_core::pipeline::PipelineError> reinitialize() override;

  capture::ScreenCapturer* screen() const { return screen_.get(); }
  test_pattern::TestPatternCapturer* pattern() const { return pattern_.get(); }

 private:
  std::unique_ptr<capture::ScreenCapturer> screen_;
  std::unique_ptr<test_pattern::TestPatternCapturer> pattern_;
};

class Sessions final : public host_core::server::ConcurrentHost, public host_core::server::SessionHost {
 public:
  Sessions(cli::ServeArgs args, transport::clock::MonotonicClock epoch,
           std::shared_ptr<host_core::input::InputPolicy> input_policy, Mode mode, codec_pool::CodecPool codecs);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // max(max_devices, 1).
  std::size_t max_sessions() override { return session_limit_; }
  host_core::server::SessionResult<host_core::server::SourceChoice> choose_source(
      const host_core::server::Panel& panel, const host_core::server::ClientLink& link,
      const host_core::server::StopFlag& stop) override;
  host_core::server::SessionResult<void> serve_client(host_core::server::GreetedClient client,
                                                      const host_core::server::StopFlag& stop) override;
  // The codecs the pool still offers, best first.
  std::vector<protocol::Codec> encoders() override;

  // The host gave up on virtual displays (this Mac lacks them) and mirrors
  // display 0 for the rest of the engine's life. Any thread.
  bool mirrors_for_good() const { return mirrors_for_good_.load(); }
  Mode::Kind mode_kind();

 private:
  host_core::server::SessionResult<host_core::server::SourceChoice> monitor_source(std::uint32_t display_id);
  host_core::server::SessionResult<void> encoder_verdict(codec_pool::EncoderVerdict verdict, protocol::Codec codec,
                                                         const std::string& failure);

  const cli::ServeArgs args_;
  const transport::clock::MonotonicClock epoch_;
  const std::shared_ptr<host_core::input::InputPolicy> input_policy_;
  const std::uint32_t session_limit_;
  std::atomic<bool> mirrors_for_good_{false};

  std::mutex mode_lock_;
  Mode mode_;                       // guarded by mode_lock_
  std::vector<Mode> retired_pool_;  // guarded by mode_lock_: the pool given up, kept for its leases

  std::mutex codecs_lock_;
  codec_pool::CodecPool codecs_;  // guarded by codecs_lock_
};

// Builds the session host for an engine start: the picture mode (checking
// the Screen Recording permission for virtual displays, picking the
// monitor), the codecs that pass the probe, the input mode's line.
base::Result<std::unique_ptr<Sessions>, error::HostError> open_sessions(
    cli::ServeArgs args, transport::clock::MonotonicClock epoch,
    std::shared_ptr<host_core::input::InputPolicy> input_policy);

// The HostError a session fails with travels in PlatformError::detail.
host_core::server::SessionError platform_error(error::HostError e);

}  // namespace macos_host::apple::serve
