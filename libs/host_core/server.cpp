/*
 * Opens the host's transports and passes new connections on to whoever will serve them.
 * Server::bind opens every configured transport or fails as a whole; spawn_discovery then
 * announces the ports the network can reach. accept_loop polls the non-blocking listeners and the
 * USB channel from one thread and gives arrivals to dispatch, which hands them over, passes them
 * to the contend hook, closes them or has a detached thread turn them away. busy_ bounds the
 * number of those threads and is shared with them. The loop ends when the stop hook says so or a
 * handover fails.
 */
#include "host_core/server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>

#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "host_core/detail/accept.hpp"

// POSIX leaves this declaration to the program; run_scutil passes it on so the child gets this
// process's environment.
extern char** environ;

namespace host_core::server {

std::string_view origin_word(Origin origin) {
  switch (origin) {
    case Origin::Network:
      return "network";
    case Origin::Stream:
      return "stream";
    case Origin::Usb:
      return "usb";
  }
  return "network";
}

std::string Peer::text() const {
  if (const auto* a = std::get_if<SocketAddr>(&v_)) return a->to_string();
  return std::get<std::string>(v_);
}

// The address without its port, used as the key for per-source limits and log lines: connections
// from one machine on ports 50001 and 50002 count as one source. A named peer has no port, so its
// name serves for both this and text().
std::string Peer::source() const {
  if (const auto* a = std::get_if<SocketAddr>(&v_)) return a->ip.to_string();
  return std::get<std::string>(v_);
}

// Runs the action at most once, even when several threads call at the same time; later callers
// wait for the first and then do nothing. The action is moved out and cleared first, so whatever
// it captured is freed once it has run instead of living as long as the state.
void CloseLink::operator()() const {
  if (!state_) return;
  std::call_once(state_->once, [&] {
    auto action = std::move(state_->action);
    state_->action = nullptr;
    if (action) action();
  });
}

std::string BindError::text() const {
  if (cannot_listen_) {
    return fmt::format("cannot listen on {}: {}", cannot_listen_->address.to_string(), cannot_listen_->error.text);
  }
  return "every transport is disabled";
}

std::string ServeError::text() const {
  if (spawn_) return fmt::format("cannot start the accepting thread: {}", spawn_->error.text);
  return platform_.text;
}

// ---- configuration ----

std::optional<HostLanguage> ui_language(UiLanguages& languages) {
  // Only the first, most preferred language is considered; an unusable one is not followed by a
  // try of the next.
  auto list = languages.preferred();
  if (list.empty()) return std::nullopt;
  return HostLanguage::from_system(list.front());
}

namespace {

std::string lossy(std::string_view bytes) { return base::utf8::to_valid(bytes); }

std::string trim(std::string_view s) {
  // Written out by hand because std::isspace depends on the locale and is undefined for a negative
  // char, which bytes beyond ASCII can be.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string system_host_name() {
  // The buffer starts zeroed and gethostname is told it is one byte shorter, so a terminator
  // remains even if the name fills the rest.
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return std::string(name.data());
}

// The standard output of scutil when it ran and exited with success.
std::optional<std::string> run_scutil() {
  static constexpr const char* kScutil = "/usr/sbin/scutil";
  // On a system without this tool the function ends here, and host_name_from uses the plain system
  // name.
  if (::access(kScutil, X_OK) != 0) return std::nullopt;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 action below gives it just the
  // write end, as its standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // posix_spawn takes pointers to non-const char, so the arguments are writable arrays rather than
  // string literals.
  char arg0[] = "scutil";
  char arg1[] = "--get";
  char arg2[] = "LocalHostName";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, kScutil, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must be closed before reading. While it is open the pipe
  // never reports end of file, and the loop below would block after the child has exited.
  write_end.reset();
  if (rc != 0) return std::nullopt;
  std::string out;
  std::array<char, 256> buffer{};
  for (;;) {
    ssize_t n = ::read(read_end.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the cap the output is still read but thrown away, so a talkative child cannot block on
    // a full pipe. A last chunk may overshoot: 4095 bytes plus 256 make 4351 at most.
    if (out.size() < 4096) out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  int status = 0;
  // Waits even when the output will not be used, since an unreaped child would stay behind as a
  // zombie. A signal only restarts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

// Gives the port of an IPv4 listener bound to the wildcard address, and 0 for one bound to a
// specific address or to IPv6. The callers read 0 as "not announced".
std::uint16_t detail::announced_port(const SocketAddr& address) {
  if (!address.ip.is_v4() || address.ip != transport::net::IpAddr()) return 0;
  return address.port;
}

// A usable scutil name wins: "studio\n" becomes "studio.local". Output that is absent or blank
// after trimming falls back to the system name, which gets no suffix.
std::string detail::host_name_from(std::string system_name, const std::optional<std::string>& scutil_output) {
  if (scutil_output) {
    auto name = trim(lossy(*scutil_output));
    if (!name.empty()) return fmt::format("{}.local", name);
  }
  return lossy(system_name);
}

DiscoveryConfig DiscoveryConfig::for_this_host() {
  auto name = transport::discovery::sanitize_host_name(detail::host_name_from(system_host_name(), run_scutil()));
  DiscoveryConfig config;
  // The id is derived from the sanitized name, so it must be computed before the name is moved
  // into the config on the next line.
  config.host_id = transport::discovery::host_id_from_name(name);
  config.host_name = std::move(name);
  return config;
}

// Sleeps in slices of at most kNap so that a raised stop flag is noticed within about one slice
// instead of after the whole duration. A zero or negative duration returns at once.
void pause(Duration duration, const StopFlag& stop) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (!stop.load()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kNap));
  }
}

// ---- binding ----

base::Result<Listener, BindError> Listener::bind(const SocketAddr& address, Origin origin) {
  // Takes the error number as an argument so errno is read right at the failed call, before the
  // descriptor's destructor can change it.
  auto fail = [&](int error) -> base::Result<Listener, BindError> {
    return base::Err{BindError(BindError::CannotListen{address, base::IoError::from_errno(error)})};
  };
  base::UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno);
  int on = 1;
  // Lets a restarted host bind its port again while connections of the previous run are still in
  // TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail(errno);
  sockaddr_storage storage{};
  socklen_t length = address.to_sockaddr(storage);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) return fail(errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(errno);
  // accept_loop visits several listeners in turn on one thread; a blocking accept on a quiet one
  // would hold up the others.
  if (auto e = detail::set_nonblocking(fd.get(), true); e != 0) return fail(e);
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  // The address is read back from the socket because a requested port of 0 makes the system pick
  // one, and local_addr must report the real port.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return fail(errno);
  auto local_addr = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&local), local_length);
  if (!local_addr) return fail(EAFNOSUPPORT);
  return Listener(std::move(fd), *local_addr, origin);
}

// All or nothing: an early return destroys the partly built `server`, and the listeners opened so
// far close with it. The config is moved in last because the steps before still read it.
base::Result<Server, BindError> Server::bind(ServerConfig config, std::shared_ptr<pairing::HostSecurity> security) {
  if (!config.network_addr && !config.stream_addr && !config.usb) return base::Err{BindError(BindError::NoTransport{})};
  Server server;
  if (config.network_addr) {
    auto l = Listener::bind(*config.network_addr, Origin::Network);
    if (!l.ok()) return base::Err{std::move(l).error()};
    server.network_.emplace(std::move(l).value());
  }
  if (config.stream_addr) {
    auto l = Listener::bind(*config.stream_addr, Origin::Stream);
    if (!l.ok()) return base::Err{std::move(l).error()};  // the network listener closes with `server`
    server.stream_.emplace(std::move(l).value());
  }
  if (config.discovery) {
    auto r = transport::discovery::Responder::bind(config.discovery->address);
    if (!r.ok()) {
      return base::Err{BindError(BindError::CannotListen{config.discovery->address, std::move(r).error()})};
    }
    server.discovery_.emplace(Discovery{
        std::make_shared<transport::discovery::Responder>(std::move(r).value()),
        HostAnnouncementSource{config.discovery->host_name, config.discovery->language, config.discovery->host_id}});
  }
  if (config.usb) {
    auto [tx, rx] = base::channel<UsbStream>();
    // The receiver gets a mutex beside it, which accept_loop takes for each poll; senders are
    // given out through usb_streams.
    server.usb_.emplace(UsbChannel{std::move(tx), std::make_shared<std::mutex>(),
                                   std::make_shared<base::Receiver<UsbStream>>(std::move(rx))});
  }
  server.busy_ = std::make_shared<std::atomic<unsigned>>(0);
  // Fixed policies are the defaults, in force unless with_orientation or with_stream_policy
  // replaces them.
  server.orientation_ = std::make_shared<orientation::FixedOrientation>();
  server.streams_ = std::make_shared<stream_choice::FixedStream>();
  server.security_ = std::move(security);
  server.config_ = std::move(config);
  return server;
}

// Callable only on an rvalue: the server is moved through the call, so such calls can be chained
// on a fresh one or need std::move on a named one.
Server Server::with_orientation(std::shared_ptr<orientation::OrientationPolicy> policy) && {
  orientation_ = std::move(policy);
  return std::move(*this);
}

Server Server::with_stream_policy(std::shared_ptr<stream_choice::StreamPolicy> policy) && {
  streams_ = std::move(policy);
  return std::move(*this);
}

// Returns a copy of the sender, so the caller can feed cable streams in while the server keeps its
// own; empty when USB is off.
std::optional<base::Sender<UsbStream>> Server::usb_streams() const {
  if (!usb_) return std::nullopt;
  return usb_->sender;
}

std::optional<SocketAddr> Server::discovery_addr() const {
  if (!discovery_) return std::nullopt;
  auto a = discovery_->responder->local_addr();
  if (!a.ok()) return std::nullopt;
  return a.value();
}

namespace {

std::uint16_t announceable_port(const std::optional<Listener>& listener) {
  return listener ? detail::announced_port(listener->local_addr()) : 0;
}

}  // namespace

// One reachable listener is enough for an announcement; the other port then goes out as 0. With
// none there is nothing to offer, and the result is empty.
std::optional<HostAnnouncement> Server::announcement() const {
  if (!discovery_) return std::nullopt;
  auto network = announceable_port(network_);
  auto stream = announceable_port(stream_);
  if (network == 0 && stream == 0) return std::nullopt;
  return HostAnnouncement{discovery_->source.host_name, discovery_->source.host_id, network, stream};
}

// Having discovery off or nothing to announce counts as success; an error means only that the
// thread could not be started.
base::Result<void, base::IoError> Server::spawn_discovery(base::ThreadScope& scope, std::function<bool()> stop,
                                                          Log log) const {
  if (!discovery_) return base::ok;
  auto announcement = this->announcement();
  if (!announcement) {
    log("discovery: off, no listener is on 0.0.0.0, so nothing can be announced to the network");
    return base::ok;
  }
  transport::discovery::HostDetails details{discovery_->source.language, std::nullopt};
#if defined(__APPLE__)
  details.os = transport::discovery::OperatingSystem::MacOs;
#elif defined(__linux__)
  details.os = transport::discovery::OperatingSystem::Linux;
#endif
  // The thread gets copies and a shared responder rather than `this`, so it does not depend on the
  // Server object staying in place.
  return scope.spawn("discovery", [responder = discovery_->responder, announcement = *announcement, details,
                                   stop = std::move(stop), log = std::move(log)] {
    auto r = responder->run(announcement, details, stop);
    // A failure while announcing is only logged; clients can still connect to the listeners
    // directly.
    if (!r.ok()) log(fmt::format("discovery: cannot announce this host: {}", r.error().text()));
  });
}

// ---- accepting ----

void Server::accept_loop(const HandoverSender& handover, const AcceptHooks& hooks) const {
  std::vector<const Listener*> listeners;
  if (network_) listeners.push_back(&*network_);
  if (stream_) listeners.push_back(&*stream_);
  // One throttle per listener, so a repeated failure on one does not silence the first line about
  // another.
  std::vector<detail::LogThrottle> throttles(listeners.size());

  while (!hooks.stop()) {
    bool accepted = false;
    // Takes at most one connection per listener in a pass, so a flood on one cannot starve the
    // other or the USB channel.
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      const auto& listener = *listeners[i];
      auto a = detail::accept_one(listener.fd());
      if (std::holds_alternative<detail::NothingPending>(a)) continue;
      if (auto* e = std::get_if<base::IoError>(&a)) {
        // A lasting failure (out of descriptors, say) comes back on every
        // pass; one line per lasting cause is enough.
        if (throttles[i].should_log(e->text, std::chrono::steady_clock::now())) {
          hooks.log(fmt::format("host: accept failed on {}: {}", listener.local_addr().to_string(), e->text));
        }
        continue;
      }
      auto& conn = std::get<detail::Accepted>(a);
      // Set before the socket is configured: a connection that fails below still counts as
      // activity, and the next pass follows without a nap. A failed accept leaves it false, so a
      // lasting error cannot spin the loop.
      accepted = true;
      // Accepted sockets do not take the listener's non-blocking mode on
      // every system; the channels expect a blocking socket either way.
      if (auto e = detail::set_nonblocking(conn.fd.get(), false); e != 0) {
        hooks.log(fmt::format("host: cannot configure the connection from {}: {}", conn.peer.to_string(),
                              base::IoError::from_errno(e).text));
        continue;
      }
      Incoming incoming{Peer::network(conn.peer), Incoming::Tcp{transport::tcp::TcpStream(std::move(conn.fd))},
                        listener.origin()};
      // False means the handover did not go through, so there is nobody left to accept for.
      if (!dispatch(std::move(incoming), handover, hooks)) return;
    }
    if (usb_) {
      std::optional<UsbStream> cable;
      {
        // The lock covers just the poll; holding it through dispatch would keep others from the
        // receiver while a connection is handled.
        std::lock_guard lock(*usb_->receiver_lock);
        cable = usb_->receiver->try_recv();
      }
      if (cable) {
        Incoming incoming{Peer::named(std::move(cable->name)),
                          Incoming::Cable{std::move(cable->stream), cable->kind}, Origin::Usb};
        if (!dispatch(std::move(incoming), handover, hooks)) return;
        // Skips the nap, so queued cable streams are taken one after another without a pause.
        continue;
      }
    }
    if (!accepted) {
      // Summaries of a flood that has ended are due even when nothing comes.
      if (hooks.lines) hooks.lines->flush();
      // Bounds both how long a new connection waits on an idle host and how late a stop is
      // noticed.
      std::this_thread::sleep_for(kNap);
    }
  }
}

namespace {

// With a line writer present, lines are filed by kind and source, which lets it sum up a flood;
// without one, each goes straight to the log.
void connection_line(const Server::AcceptHooks& hooks, detail::LineKind kind, const Peer& peer, std::string line) {
  if (hooks.lines) {
    hooks.lines->write(kind, peer.source(), std::move(line));
  } else {
    hooks.log(line);
  }
}

}  // namespace

// Sorts a connection by two questions: was it admitted, and is there a contend hook. Refused
// without a hook, it is turned away as busy; refused with one, it goes to the hook; admitted, it
// is handed over. Returns false only when a handover fails; a connection closed or turned away
// still returns true, so the loop goes on.
bool Server::dispatch(Incoming incoming, const HandoverSender& handover, const AcceptHooks& hooks) const {
  const bool admitted = hooks.admit();
  if (!admitted && !hooks.contend) {
    turn_away_busy(std::move(incoming), hooks);
    return true;
  }
  // The engine thread of one-at-a-time serving takes an admitted connection
  // itself; every other taker is a thread of its own and needs room first.
  const bool engine = admitted && hooks.contend;
  // Stays empty when there is no gate or the engine thread takes the connection.
  detail::HandshakeGate::Share share;
  if (!engine && hooks.gate) {
    auto room = hooks.gate->try_enter(incoming.peer.source());
    if (!room.ok()) {
      const auto& full = room.error();
      connection_line(hooks, detail::LineKind::ClosedAuthenticating, incoming.peer,
                      full.per_source
                          ? fmt::format("host: {} closed ({}): {} connections from {} are already being authenticated",
                                        incoming.peer.text(), origin_word(incoming.origin), full.limit,
                                        incoming.peer.source())
                          : fmt::format("host: {} closed ({}): {} connections are already being authenticated",
                                        incoming.peer.text(), origin_word(incoming.origin), full.limit));
      return true;  // dropping `incoming` closes it
    }
    // The share is moved along with the connection to its taker instead of ending with this
    // function.
    share = std::move(room).value();
  }
  if (admitted && !engine) return handover.send(Handover{std::move(incoming), std::move(share)});
  if (admitted) return handover.send(Handover{std::move(incoming)});
  // Runs on the accepting thread, so no further connection is accepted until the hook returns.
  hooks.contend(std::move(incoming), std::move(share));
  return true;
}

void Server::turn_away_busy(Incoming incoming, const AcceptHooks& hooks) const {
  const auto peer = incoming.peer.text();
  const auto word = origin_word(incoming.origin);
  // Adds first and tests the old value, so threads racing here cannot both take the last place as
  // they could with a separate check. Whoever finds the limit reached takes its own count back.
  if (busy_->fetch_add(1) >= kMaxTurnAway) {
    busy_->fetch_sub(1);
    connection_line(hooks, detail::LineKind::ClosedTurningAway, incoming.peer,
                    fmt::format("host: {} closed ({}): a session is running and {} clients are already being turned "
                                "away",
                                peer, word, kMaxTurnAway));
    return;  // dropping `incoming` closes it
  }
  connection_line(hooks, detail::LineKind::TurnedAway, incoming.peer,
                  fmt::format("host: {} turned away ({}): a session is running", peer, word));
  // Shared ownership covers both outcomes: the thread keeps the connection alive while it runs,
  // and if it cannot be started the last reference goes at the end of this function and the
  // connection closes.
  auto held = std::make_shared<Incoming>(std::move(incoming));
  try {
    // Detached: it may outlive the server, so it holds the counter itself.
    std::thread([busy = busy_, held, timeout = config_.turn_away_timeout] {
      base::set_thread_name("busy");
      turn_away(std::move(*held), timeout);
      // The place is given back only after turn_away has returned, so the limit counts clients
      // still being answered.
      busy->fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // No thread started, so nothing else will give this place back; without it each failure would
    // lower the limit for good.
    busy_->fetch_sub(1);
  }
}

}  // namespace host_core::server
