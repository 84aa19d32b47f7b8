#pragma once
// How the engine opens the operating system's session host: one operation,
// `open`, behind which a platform layer builds what serves devices (virtual
// or mirrored displays, capture, encoders, input). The engine owns the
// platform on its own thread and is its only caller; the session host it
// gives is then shared by every serving thread of the server.
//
// The core erases the platform's own types (its errors travel as
// host_core::server::PlatformError), so a platform is a plain virtual
// interface here.

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "host_core/input.hpp"
#include "host_core/server.hpp"
#include "transport/clock.hpp"

namespace host_app::app {

// 0: sessions get virtual displays; 1: sessions show the main display.
enum class DisplayMode : std::uint8_t { Extend = 0, Mirror = 1 };

// Why `open` failed.
struct OpenFailure {
  enum class Kind : std::uint8_t {
    NoVirtualDisplays,  // extending is impossible here (mode Extend only)
    Failed,             // anything else
  };
  Kind kind = Kind::Failed;
  std::string text;  // why, in one line

  static OpenFailure no_virtual_displays(std::string why) { return {Kind::NoVirtualDisplays, std::move(why)}; }
  static OpenFailure failed(std::string why) { return {Kind::Failed, std::move(why)}; }
  bool operator==(const OpenFailure&) const = default;
};

// An opened session host: one object that is both the server's
// ConcurrentHost and a SessionHost. Dropping it ends everything the host
// holds (the displays kept for returning devices included).
class OpenedHost {
 public:
  template <class H>
    requires std::derived_from<H, host_core::server::ConcurrentHost> &&
             std::derived_from<H, host_core::server::SessionHost>
  explicit OpenedHost(std::unique_ptr<H> host) : sessions_(host.get()), encoders_(host.get()), owner_(std::move(host)) {}

  host_core::server::ConcurrentHost& sessions() const { return *sessions_; }
  host_core::server::SessionHost& host() const { return *encoders_; }

  // A host opened to extend may still give virtual displays up while it
  // serves and mirror the main display for every session from then on. The
  // watch answers the host's note once it has, none before; it is asked
  // from the serving threads after each serving step.
  using MirrorWatch = std::function<std::optional<std::string>()>;
  OpenedHost&& watch_mirroring(MirrorWatch watch) && {
    mirror_watch_ = std::move(watch);
    return std::move(*this);
  }
  const MirrorWatch& mirror_watch() const { return mirror_watch_; }

 private:
  host_core::server::ConcurrentHost* sessions_;
  host_core::server::SessionHost* encoders_;
  std::shared_ptr<void> owner_;  // keeps the host's own type for its deletion
  MirrorWatch mirror_watch_;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // The session host for `mode`, measuring time on `clock` (the engine's,
  // shared with the session observers) and reading input permission from
  // `input`. Called on the engine thread, again after each failure.
  virtual base::Result<OpenedHost, OpenFailure> open(DisplayMode mode, transport::clock::MonotonicClock clock,
                                                     std::shared_ptr<host_core::input::InputPolicy> input) = 0;
};

}  // namespace host_app::app
