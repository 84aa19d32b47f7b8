/*
 * Takes the engine through three stages: a loop that binds the server, a one-time start of
 * advertisement and cable watchers on it, and a loop that opens a session host, announces it and
 * serves. A failed bind, open or serve posts a Failed state and then waits in
 * EngineWait::retry_pause, where false means stop and ends the run. The bound server is kept
 * across reopenings, so losing a session host does not cost a new bind. Calls from the server pass
 * through FollowMirroring and the observer before they reach the session host. Teardown runs
 * against the order of construction, with the server last.
 */
#include "host_app/engine.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "dns_sd/service.hpp"
#include "host_app/observe.hpp"
#include "host_app/search.hpp"
#include "host_core/server.hpp"

namespace host_app::app {

namespace {

using host_core::server::Server;
using problem::Kind;
using problem::Problem;
using Clock = std::chrono::steady_clock;

// Bounds how late a pause notices `stop` or `retry_now`: both flags are polled, and nothing wakes
// the sleeping thread.
constexpr std::chrono::milliseconds kNap{50};

// An empty listen address leaves that listener out. With both addresses empty and discovery and
// USB off as well, Server::bind has nothing to offer and fails.
host_core::server::ServerConfig server_config(const HostAppConfig& config) {
  host_core::server::ServerConfig settings;
  if (config.discovery_responder) settings.discovery = config.discovery;
  settings.handshake_timeout = std::chrono::seconds(5);
  settings.turn_away_timeout = std::chrono::seconds(2);
  settings.retry_pause = std::chrono::seconds(1);
  settings.network_addr = config.control_listen;
  settings.stream_addr = config.stream_listen;
  settings.usb = config.usb_streams;
  return settings;
}

// Splits bind errors in two: a listener that could not be set up names its address and the
// system's reason, and everything else becomes a plain SetupFailed.
Problem bind_problem(const host_core::server::BindError& error) {
  if (const auto* listen = error.cannot_listen()) {
    return Problem(Kind::PortInUse, fmt::format("cannot listen on {} ({}); is another KIVORA host running?",
                                                listen->address.to_string(), listen->error.text));
  }
  return Problem(Kind::SetupFailed, error.text());
}

// The send result is dropped on purpose: a failed send does not end the engine, the stop flag
// does.
void post(const MessageSender& messages, Message message) { (void)messages.send(std::move(message)); }

void post_failed(const MessageSender& messages, Problem problem) {
  post(messages, message::EngineState{engine::Failed{std::move(problem)}});
}

// Ports are read back from the bound listeners, not from the configuration, because a configured
// port 0 lets the system choose one.
message::Listening listening_of(const Server& server) {
  message::Listening listening;
  if (const auto* control = server.network_listener()) {
    listening.listening = true;
    listening.control_port = control->local_addr().port;
  }
  if (const auto* stream = server.stream_listener()) {
    // A stream listener on loopback comes out as port 0 here, because other machines could not
    // reach it.
    listening.stream_port = host_core::server::detail::announced_port(stream->local_addr());
  }
  return listening;
}

struct Opened {
  OpenedHost host;
  bool mirror = false;
  std::optional<std::string> note;
};

// Extending first, mirroring when virtual displays are impossible; none when
// the stop flag ended the retries.
std::optional<Opened> open_platform(Platform& platform, const EngineParts& parts, const EngineWait& wait,
                                    const transport::clock::MonotonicClock& clock, const base::LogSink& log) {
  // A full round is Extend, then Mirror if there are no virtual displays, then the pause. The next
  // round begins with Extend again, so a machine that gains virtual displays in the meantime is
  // not left mirroring.
  for (;;) {
    auto opened = platform.open(DisplayMode::Extend, clock, parts.input);
    if (opened.ok()) return Opened{std::move(opened).value(), false, std::nullopt};
    OpenFailure failure = opened.error();
    if (failure.kind == OpenFailure::Kind::NoVirtualDisplays) {
      log(fmt::format("host: no virtual display ({}); mirroring the main display", failure.text));
      auto mirrored = platform.open(DisplayMode::Mirror, clock, parts.input);
      // The reason extending failed travels along as the note, so that the Ready state can say why
      // the display is mirrored.
      if (mirrored.ok()) return Opened{std::move(mirrored).value(), true, std::move(failure.text)};
      // From here the mirroring error is the one reported; the reason for the missing virtual
      // displays is already in the log.
      failure = mirrored.error();
    }
    post_failed(parts.messages, Problem(Kind::SetupFailed, failure.text));
    if (!wait.retry_pause()) return std::nullopt;
  }
}

// The engine's mirror state follows a session host that gives virtual
// displays up while it serves: once, after the serving step that did it, the
// orientation book turns to mirroring and the ready state says so.
class FollowMirroring final : public host_core::server::ConcurrentHost {
 public:
  FollowMirroring(host_core::server::ConcurrentHost& inner, OpenedHost::MirrorWatch watch, const EngineParts& parts)
      : inner_(inner), watch_(std::move(watch)), orientation_(parts.orientation), messages_(parts.messages) {}

  std::size_t max_sessions() override { return inner_.max_sessions(); }
  host_core::server::SessionResult<host_core::server::SourceChoice> choose_source(
      const host_core::server::Panel& panel, const host_core::server::ClientLink& link,
      const host_core::server::StopFlag& stop) override {
    auto chosen = inner_.choose_source(panel, link, stop);
    follow();
    return chosen;
  }
  host_core::server::SessionResult<void> serve_client(host_core::server::GreetedClient client,
                                                      const host_core::server::StopFlag& stop) override {
    auto served = inner_.serve_client(std::move(client), stop);
    follow();
    return served;
  }
  void idle() override {
    inner_.idle();
    follow();
  }

 private:
  void follow() {
    // An empty watch means the host was opened mirroring, so there is no change to follow. The
    // load is a cheap way out once the change has been reported.
    if (!watch_ || followed_.load()) return;
    std::optional<std::string> note = watch_();
    // Sessions may finish on several threads at once. The exchange lets just the first of them
    // past, so the Ready state is posted a single time.
    if (!note || followed_.exchange(true)) return;
    {
      // The book turns before the message goes out, so whoever receives Ready already finds it
      // mirroring. Its lock is released before send_lock_ is taken, so the two are not held
      // together.
      auto book = orientation::lock(*orientation_);
      book->set_mirror(true);
    }
    std::lock_guard lock(send_lock_);
    post(messages_, message::EngineState{engine::Ready{true, std::move(note)}});
  }

  // Not owned: the wrapped host must outlive this object.
  host_core::server::ConcurrentHost& inner_;
  const OpenedHost::MirrorWatch watch_;
  const std::shared_ptr<orientation::SharedBook> orientation_;
  std::atomic<bool> followed_{false};
  std::mutex send_lock_;
  MessageSender messages_;  // guarded by send_lock_
};

}  // namespace

bool EngineWait::retry_pause() const {
  const auto until = Clock::now() + pause;
  for (;;) {
    // Stop is looked at before the retry request, so it wins when both are set, and the request
    // then stays uncleared.
    if (stop->load()) return false;
    // Reading and clearing in one step means a request ends one pause and cannot be lost between a
    // load and a store.
    if (retry_now->exchange(false)) return true;
    const auto now = Clock::now();
    if (now >= until) return !stop->load();
    // The last nap is cut to what is left: a pause of 120 ms sleeps about 50, 50 and 20 ms.
    std::this_thread::sleep_for(std::min<Clock::duration>(kNap, until - now));
  }
}

// Without this, a request made while a step was already succeeding would cut short the pause after
// some later, unrelated failure.
void EngineWait::attempt_succeeded() const { retry_now->store(false); }

base::LogSink post_log(MessageSender messages) {
  // Copies of the returned callback share one sender and one mutex through this pointer. The pair
  // is built piecewise because a mutex can be neither copied nor moved.
  auto shared = std::make_shared<std::pair<std::mutex, MessageSender>>(std::piecewise_construct, std::tuple<>(),
                                                                       std::forward_as_tuple(std::move(messages)));
  return [shared](std::string_view line) {
    std::lock_guard lock(shared->first);
    (void)shared->second.send(message::Log{std::string(line)});
  };
}

void run_engine(EngineParts parts, const EngineWait& wait) {
  const HostAppConfig& config = parts.config;

  std::optional<Server> server;
  while (!server) {
    auto bound = Server::bind(server_config(config), config.security);
    if (bound.ok()) {
      server.emplace(std::move(bound).value());
      break;
    }
    post_failed(parts.messages, bind_problem(bound.error()));
    if (!wait.retry_pause()) return;
  }
  wait.attempt_succeeded();
  // The policies are attached before the server is handed to the advertisement and the watchers,
  // since emplace replaces the object they would refer to.
  server.emplace(std::move(*server)
                     .with_orientation(std::make_shared<orientation::AppOrientation>(parts.orientation))
                     .with_stream_policy(parts.streams));
  post(parts.messages, listening_of(*server));

  base::LogSink log = post_log(parts.messages);
  std::unique_ptr<dns_sd::Registration> registration;
  if (config.service_discovery) registration = advertise_host(*config.service_discovery, config, *server, log);
  std::optional<usb_host::usb::UsbWatcher> usb = start_usb(*server, config, parts.messages);
  std::optional<usbmux::watcher::UsbmuxWatcher> usbmux =
      config.usbmux ? start_usbmux(*server, *config.usbmux, parts.messages) : std::nullopt;
  auto events = std::make_shared<EventsToControl>(parts.messages);
  const transport::clock::MonotonicClock clock;

  while (!wait.stop->load()) {
    auto opened = open_platform(*parts.platform, parts, wait, clock, log);
    if (!opened) break;
    {
      auto book = orientation::lock(*parts.orientation);
      // Set on every opening, so that mirroring left over from an earlier session host does not
      // stick when this one extends.
      book->set_mirror(opened->mirror);
    }
    wait.attempt_succeeded();
    // Refers into `opened`, so it must not be used after the reset below.
    auto& sessions = opened->host.sessions();
    const std::size_t places = sessions.max_sessions();
    // Places and encoders are posted ahead of Ready, so the control loop knows them by the time it
    // sees the engine as ready.
    post(parts.messages, message::MaxDevices{places});
    post(parts.messages, message::EncodersOffered{opened->host.host().encoders()});
    post(parts.messages, message::EngineState{engine::Ready{opened->mirror, opened->note}});

    base::Result<void, host_core::server::ServeError> served = base::ok;
    {
      // Both wrappers refer to the session host, so this inner block destroys them before `opened`
      // is reset.
      observe::ObservedShared observed(sessions, events, wait.stop, clock);
      FollowMirroring followed(observed, opened->mirror ? nullptr : opened->host.mirror_watch(), parts);
      // Zero places take the same path as one; run_concurrent is used from two places up.
      served = places > 1 ? server->run_concurrent(followed, places, *wait.stop, log)
                          : server->run(followed, *wait.stop, log);
    }
    opened.reset();  // the session host goes before anything else stops
    if (served.ok()) break;
    // Whatever ended serving (a thread that could not start, a session
    // host's own failure), serving could not go on: open and serve again.
    post_failed(parts.messages, Problem(Kind::SetupFailed, served.error().text()));
    if (!wait.retry_pause()) break;
  }

  // The watchers and the registration were started on the server, so they are stopped while it
  // still exists.
  events.reset();
  usbmux.reset();
  usb.reset();
  registration.reset();
  log = {};
  server.reset();
}

}  // namespace host_app::app
