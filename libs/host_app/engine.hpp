#pragma once
// The body of the thread "engine": binds the streaming server, starts the
// cable watchers and the DNS-SD advertisement, opens the platform's session
// host and serves devices until the service's stop flag is set. Binding,
// opening and serving are each retried after a pause while they fail; every
// step reaches the control loop as a message.
//
// Threads: run_engine owns the server, the watchers, the registration and
// the session host. It shares the stop flag (read), retry_now (read and
// cleared), the orientation book (locked only for set_mirror), the stream
// choices and input policy (read by sessions) and the control channel (send
// only). The engine never waits on the control loop.

#include <atomic>
#include <chrono>
#include <memory>

#include "base/log.hpp"
#include "host_app/config.hpp"
#include "host_app/message.hpp"
#include "host_app/orientation.hpp"
#include "host_app/platform.hpp"
#include "host_app/streams.hpp"
#include "host_core/input.hpp"

namespace host_app::app {

// How long a failed step waits before it is tried again.
inline constexpr std::chrono::milliseconds kRetryPause{10'000};

struct EngineWait {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> retry_now;
  std::chrono::milliseconds pause = kRetryPause;

  // Waits `pause` in 50 ms naps: false at once when `stop` is set; true at
  // once (clearing it) when `retry_now` is set; true when the pause is over,
  // unless `stop` is set by then.
  bool retry_pause() const;
  // Clears `retry_now`: a retry asked for during a failed step is spent.
  void attempt_succeeded() const;
};

struct EngineParts {
  HostAppConfig config;
  std::unique_ptr<Platform> platform;
  std::shared_ptr<host_core::input::InputPolicy> input;
  std::shared_ptr<orientation::SharedBook> orientation;
  std::shared_ptr<streams::AppStreams> streams;
  MessageSender messages;
};

// The engine's log callback: each line becomes one Log message; a send that
// fails (the loop has gone) is dropped. Callable from any thread.
base::LogSink post_log(MessageSender messages);

// Returns once the stop flag is seen, with everything it started stopped.
void run_engine(EngineParts parts, const EngineWait& wait);

}  // namespace host_app::app
