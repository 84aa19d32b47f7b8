#pragma once
// The host's connection server: the listeners, the LAN discovery responder,
// the cable-stream channel, the accept loop (thread "acceptor"), admission,
// the two serving modes, opening and securing a link, and the path from a
// device's Hello to the session host's serve_client.
//
// A Server is built once on the engine thread (bind, with_orientation,
// with_stream_policy, usb_streams) and then served by exactly one call of
// run_concurrent or run. While serving, its fields are read-only except the
// shared `busy` counter; every serving thread is joined before the serving
// call returns, except the detached "busy" threads, which share only what
// they hold by shared_ptr.
//
// Threads, under any flood of connections: concurrent serving runs at most
// places + 1 "session" threads that hold a place, kHandshakes more that hold
// none yet (in their handshake, turning a device away after it, or pausing
// after a failure; at most kHandshakesPerSource of them for one address) and
// kMaxTurnAway "busy" threads; one-at-a-time serving runs at most kHandshakes
// "contend" threads beside the engine. Add "acceptor", "discovery", the
// serving thread itself, each streaming session's workers and one reader per
// multiplexed connection. A connection beyond these bounds is closed at once.

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/thread_scope.hpp"
#include "host_core/auth.hpp"
#include "host_core/detail/admission.hpp"
#include "host_core/orientation.hpp"
#include "host_core/pairing.hpp"
#include "host_core/session.hpp"
#include "host_core/stream_choice.hpp"
#include "protocol/control.hpp"
#include "transport/control.hpp"
#include "transport/datagram.hpp"
#include "transport/discovery.hpp"
#include "transport/net.hpp"
#include "transport/secure/sealed_datagram.hpp"
#include "transport/secure/store.hpp"
#include "transport/stream.hpp"
#include "transport/tcp.hpp"

namespace host_core::server {

using Duration = std::chrono::microseconds;
using transport::discovery::HostLanguage;
using transport::net::SocketAddr;
using transport::secure::store::PairedPeer;
using Log = base::LogSink;
using StopFlag = std::atomic<bool>;

// The longest nap of every wait of the server.
inline constexpr std::chrono::milliseconds kNap{50};
// "busy" threads.
inline constexpr unsigned kMaxTurnAway = 8;
// Connections without a place yet, and of them from one source.
inline constexpr std::size_t kHandshakes = 16;
inline constexpr std::size_t kHandshakesPerSource = 4;

enum class Origin : std::uint8_t { Network = 0, Stream = 1, Usb = 2 };
// "network", "stream", "usb".
std::string_view origin_word(Origin origin);

enum class CableKind : std::uint8_t { AccessoryLink = 0, Usbmux = 1 };

// Who connected: a socket address, or the name of a cable stream.
class Peer {
 public:
  static Peer network(SocketAddr address) { return Peer(address); }
  static Peer named(std::string name) { return Peer(std::move(name)); }
  const SocketAddr* address() const { return std::get_if<SocketAddr>(&v_); }
  std::string text() const;
  // Whom the per-source bounds count it against: the address without its
  // port, or the name.
  std::string source() const;

 private:
  explicit Peer(SocketAddr a) : v_(a) {}
  explicit Peer(std::string n) : v_(std::move(n)) {}
  std::variant<SocketAddr, std::string> v_;
};

// A cable connection handed to the server by a watcher.
struct UsbStream {
  std::string name;
  transport::stream::BoxedStream stream;
  CableKind kind = CableKind::AccessoryLink;
};

// An accepted connection. A Tcp connection is in blocking mode.
struct Incoming {
  struct Tcp {
    transport::tcp::TcpStream socket;
  };
  struct Cable {
    transport::stream::BoxedStream stream;
    CableKind kind = CableKind::AccessoryLink;
  };
  Peer peer;
  std::variant<Tcp, Cable> connection;
  Origin origin = Origin::Network;
};

// Shuts a link's connection down. One-shot: only the first call acts, from any
// thread, while other threads may be blocked on the link.
class CloseLink {
 public:
  CloseLink() = default;
  explicit CloseLink(std::function<void()> action)
      : state_(std::make_shared<State>(std::move(action))) {}
  void operator()() const;
  // Copies share one action; this tells which.
  const void* identity() const { return state_.get(); }

 private:
  struct State {
    explicit State(std::function<void()> a) : action(std::move(a)) {}
    std::once_flag once;
    std::function<void()> action;
  };
  std::shared_ptr<State> state_;
};

// The links a serving mode has opened and not yet handed to the session host.
// When serving ends they are shut, so a thread waiting for a handshake or a
// Hello ends at once rather than at its time-out. A link added after that is
// shut at once.
class PendingLinks {
 public:
  void add(const CloseLink& close);
  void remove(const CloseLink& close);
  void close_all();

 private:
  std::mutex lock_;
  std::vector<CloseLink> links_;  // guarded by lock_
  bool closing_ = false;          // guarded by lock_
};

// An opened link, not yet secured.
struct RawLink {
  Peer peer;
  std::shared_ptr<transport::control::ControlChannel> control;
  std::unique_ptr<transport::datagram::DatagramChannel> video;
  std::uint16_t video_port = 0;
  bool cable_trusted = false;  // only an Android accessory cable
  Origin origin = Origin::Network;
  CloseLink close_link;
};

class SecurityProbe {
 public:
  SecurityProbe(PairedPeer device, std::shared_ptr<transport::secure::sealed_datagram::SealCounters> counters,
                bool newly_paired)
      : device_(std::move(device)), counters_(std::move(counters)), newly_paired_(newly_paired) {}
  session::SessionSecurity report() const;
  std::string log_line() const;

 private:
  PairedPeer device_;
  std::shared_ptr<transport::secure::sealed_datagram::SealCounters> counters_;
  bool newly_paired_ = false;
};

// A secured link: both channels sealed.
struct ClientLink {
  PairedPeer device;
  Peer peer;
  std::shared_ptr<transport::control::ControlChannel> control;
  std::unique_ptr<transport::datagram::DatagramChannel> video;
  std::shared_ptr<transport::secure::sealed_datagram::SealCounters> seal_counters;
  std::uint16_t video_port = 0;
  bool newly_paired = false;
  Origin origin = Origin::Network;
  // Set once a newer connection of the same device has taken this link's
  // place (concurrent serving); a stop flag set without it is the host
  // stopping. None where nothing takes a place over.
  std::shared_ptr<const std::atomic<bool>> superseded = nullptr;

  SecurityProbe security_probe() const { return SecurityProbe(device, seal_counters, newly_paired); }
};

// The session host's failure that ends serving. The platform keeps its own
// error value in `detail`; the server only shows `text`.
struct PlatformError {
  std::string text;
  std::any detail;
};

class SessionError {
 public:
  struct Message {
    std::string text;
  };
  static SessionError message(std::string text) { return SessionError(false, PlatformError{std::move(text), {}}); }
  static SessionError platform(PlatformError e) { return SessionError(true, std::move(e)); }
  bool is_message() const { return !platform_; }
  const PlatformError* as_platform() const { return platform_ ? &error_ : nullptr; }
  // The message's text, or the platform error's.
  const std::string& text() const { return error_.text; }

 private:
  SessionError(bool platform, PlatformError e) : platform_(platform), error_(std::move(e)) {}
  bool platform_ = false;
  PlatformError error_;  // a message keeps its text here
};

template <class T>
using SessionResult = base::Result<T, SessionError>;

// Plain fields rather than variants in these error records: g++ 12 misreads
// variant moves as reads of uninitialised memory.
class BindError {
 public:
  struct CannotListen {
    SocketAddr address;
    base::IoError error;
  };
  struct NoTransport {};
  BindError(CannotListen c) : cannot_listen_(std::move(c)) {}
  BindError(NoTransport) {}
  const CannotListen* cannot_listen() const { return cannot_listen_ ? &*cannot_listen_ : nullptr; }
  bool no_transport() const { return !cannot_listen_; }
  std::string text() const;

 private:
  std::optional<CannotListen> cannot_listen_;  // none: NoTransport
};

class ServeError {
 public:
  struct Spawn {
    base::IoError error;
  };
  ServeError(Spawn s) : spawn_(std::move(s)) {}
  ServeError(PlatformError p) : platform_(std::move(p)) {}
  const Spawn* spawn() const { return spawn_ ? &*spawn_ : nullptr; }
  const PlatformError* platform() const { return spawn_ ? nullptr : &platform_; }
  std::string text() const;

 private:
  std::optional<Spawn> spawn_;  // none: the platform's error
  PlatformError platform_;
};

// ---- configuration ----

class UiLanguages {
 public:
  virtual ~UiLanguages() = default;
  // The user's interface languages, best first.
  virtual std::vector<std::string> preferred() = 0;
};

std::optional<HostLanguage> ui_language(UiLanguages& languages);

struct DiscoveryConfig {
  std::string host_name;
  std::optional<HostLanguage> language;
  SocketAddr address{transport::net::IpAddr(), 47802};
  std::uint64_t host_id = 0;

  // This computer's settings; `language` is left to the platform.
  static DiscoveryConfig for_this_host();
};

namespace detail {
// The port a listener at `address` is announced with: its port when it is
// IPv4 0.0.0.0, else 0.
std::uint16_t announced_port(const SocketAddr& address);
// What scutil gave: none when it could not run or did not exit with success.
std::string host_name_from(std::string system_name, const std::optional<std::string>& scutil_output);
}  // namespace detail

struct ServerConfig {
  std::optional<DiscoveryConfig> discovery;
  Duration handshake_timeout = std::chrono::seconds(5);
  Duration turn_away_timeout = std::chrono::seconds(2);
  Duration retry_pause = std::chrono::seconds(1);
  std::optional<SocketAddr> network_addr;
  std::optional<SocketAddr> stream_addr;
  bool usb = false;
};

// A listening TCP socket in non-blocking mode.
class Listener {
 public:
  static base::Result<Listener, BindError> bind(const SocketAddr& address, Origin origin);
  const SocketAddr& local_addr() const { return local_addr_; }
  Origin origin() const { return origin_; }
  int fd() const { return socket_.get(); }

 private:
  Listener(base::UniqueFd socket, SocketAddr local, Origin origin)
      : local_addr_(local), socket_(std::move(socket)), origin_(origin) {}
  SocketAddr local_addr_;
  base::UniqueFd socket_;
  Origin origin_;
};

struct HostAnnouncementSource {
  std::string host_name;
  std::optional<HostLanguage> language;
  std::uint64_t host_id = 0;
};

// A port of 0: that listener is not announced.
using HostAnnouncement = transport::discovery::HostAnnouncement;

// Sleeps up to `duration` in naps of at most 50 ms, returning once `stop` is set.
void pause(Duration duration, const StopFlag& stop);

// ---- serving a client ----

// The platform's picture source, kept alive for the session (a leased
// display, say), and its size in pixels.
struct CaptureSource {
  std::shared_ptr<void> value;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

struct SourceChoice {
  struct Capture {
    CaptureSource source;
  };
  struct Refuse {
    protocol::control::RejectReason reason;
  };
  std::variant<Capture, Refuse> v;
};

// The device's panel arranged to the session's orientation.
struct Panel {
  std::uint32_t refresh_millihertz = 0;
  std::optional<protocol::control::PhysicalSize> physical_size;
  std::uint16_t display_width = 0;
  std::uint16_t display_height = 0;
};

struct GreetedClient {
  ClientLink link;
  CaptureSource source;
  orientation::OrientationSwitch orientation_switch;
  protocol::control::Hello hello;
  stream_choice::StreamChoice stream_choice;
};

// The session host the server drives; shared by every serving thread, so its
// operations must accept calls from any thread.
class ConcurrentHost {
 public:
  virtual ~ConcurrentHost() = default;
  virtual std::size_t max_sessions() = 0;
  virtual SessionResult<SourceChoice> choose_source(const Panel& panel, const ClientLink& link,
                                                    const StopFlag& stop) = 0;
  // Answers the Hello and runs the session until it ends or `stop` is set.
  virtual SessionResult<void> serve_client(GreetedClient client, const StopFlag& stop) = 0;
  // Each 50 ms without a new connection.
  virtual void idle() {}
};

class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // The codecs this computer can encode now, in offer order.
  virtual std::vector<protocol::Codec> encoders() = 0;
};

// Reads one message (whatever it is, or nothing within `timeout`) and sends
// Reject Busy; every error is ignored.
void reject_after_hello(transport::control::ControlChannel& control, Duration timeout);

// ---- serving modes ----

struct SessionSlot {
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> superseded{false};  // set before `stop` by a take-over
};

enum class TakeOver { Registered, Full, Stopping };

// The running sessions of concurrent serving: at most one per device key.
class DeviceSessions {
 public:
  TakeOver take_over(const transport::secure::keys::PublicKey& key, const std::shared_ptr<SessionSlot>& slot,
                     std::size_t limit);
  void stop_all();
  std::size_t size() const;
  bool holds(const transport::secure::keys::PublicKey& key) const;
  void remove(const std::shared_ptr<SessionSlot>& slot);

 private:
  struct Registry {
    std::vector<std::pair<transport::secure::keys::PublicKey, std::shared_ptr<SessionSlot>>> running;
    bool stopping = false;
  };
  mutable std::mutex lock_;
  Registry registry_;  // guarded by lock_
};

// Held by each "session" thread; releasing frees its place once.
class SessionThreadGuard {
 public:
  SessionThreadGuard(std::shared_ptr<std::atomic<std::size_t>> admitted, DeviceSessions& registry,
                     std::shared_ptr<SessionSlot> slot)
      : admitted_(std::move(admitted)), registry_(registry), slot_(std::move(slot)) {}
  SessionThreadGuard(const SessionThreadGuard&) = delete;
  SessionThreadGuard& operator=(const SessionThreadGuard&) = delete;
  ~SessionThreadGuard() { release(); }
  void release();

 private:
  std::shared_ptr<std::atomic<std::size_t>> admitted_;
  DeviceSessions& registry_;
  std::shared_ptr<SessionSlot> slot_;
  bool released_ = false;
};

// The running-device cell of one-at-a-time serving, and what a "contend"
// thread needs to take the engine's place: the same device replaces its own
// session, and any authenticated device replaces a link the engine has not
// authenticated yet.
struct RunningDevice {
  std::mutex lock;
  std::optional<transport::secure::keys::PublicKey> key;  // guarded by lock
  // The engine's link while its device is not authenticated.
  std::optional<CloseLink> unauthenticated;  // guarded by lock
  // A "contend" thread waits for the engine's place.
  bool claimed = false;  // guarded by lock
  // The engine has ended its link and left `serving` set for the claimant.
  bool handed = false;  // guarded by lock
};
std::unique_lock<std::mutex> lock_running(RunningDevice& cell);

struct Handover {
  struct Secured {
    ClientLink link;
    CloseLink close_link;
  };
  std::variant<Incoming, Secured> v;
  // A concurrent session thread's room before it has a place.
  detail::HandshakeGate::Share share = {};
};
using HandoverSender = base::Sender<Handover>;

// One-at-a-time serving state, for one call of run.
struct OneAtATime {
  std::atomic<bool> serving{false};
  std::atomic<bool> session_stop{false};
  RunningDevice running;
  std::atomic<bool> serving_ended{false};
};

// The registry data of serve_link: the shared form (concurrent serving) or
// the single form (one device at a time).
// What a serving mode lends its connection threads; each may be absent.
struct ServingContext {
  PendingLinks* pending = nullptr;          // links to shut when serving ends
  detail::HandshakeGate* gate = nullptr;    // room for threads without a place
  detail::ConnectionLog* lines = nullptr;   // per-connection lines, throttled
};

struct Shared {
  std::shared_ptr<SessionSlot> slot;
  DeviceSessions* sessions = nullptr;
  PendingLinks* pending = nullptr;  // optional
};
struct Single {
  OneAtATime* state = nullptr;
  PendingLinks* pending = nullptr;  // optional
};

// Tells a client that the host is busy: its first message (or the time-out),
// then Reject Busy in the clear, then the connection is shut.
void turn_away(Incoming incoming, Duration timeout);

class Server {
 public:
  struct AcceptHooks {
    std::function<bool()> admit;
    // Takes a connection that was not admitted, with its room in `gate`;
    // empty: turn it away on a "busy" thread. With it, an admitted connection
    // goes to the engine thread and needs no room.
    std::function<void(Incoming, detail::HandshakeGate::Share)> contend;
    std::function<bool()> stop;
    Log log;
    // Optional: without room here a connection that would start a thread of
    // its own before it has a place is closed at once.
    detail::HandshakeGate* gate = nullptr;
    // Optional: per-connection lines go here, throttled, rather than to `log`.
    detail::ConnectionLog* lines = nullptr;
  };

  static base::Result<Server, BindError> bind(ServerConfig config,
                                              std::shared_ptr<pairing::HostSecurity> security);
  Server(Server&&) = default;
  Server& operator=(Server&&) = default;

  Server with_orientation(std::shared_ptr<orientation::OrientationPolicy> policy) &&;
  Server with_stream_policy(std::shared_ptr<stream_choice::StreamPolicy> policy) &&;

  std::optional<base::Sender<UsbStream>> usb_streams() const;
  std::optional<SocketAddr> discovery_addr() const;
  std::optional<HostAnnouncement> announcement() const;
  const Listener* network_listener() const { return network_ ? &*network_ : nullptr; }
  const Listener* stream_listener() const { return stream_ ? &*stream_ : nullptr; }
  unsigned busy_count() const { return busy_->load(); }
  const ServerConfig& config() const { return config_; }

  base::Result<void, base::IoError> spawn_discovery(base::ThreadScope& scope, std::function<bool()> stop,
                                                    Log log) const;
  void accept_loop(const HandoverSender& handover, const AcceptHooks& hooks) const;
  bool dispatch(Incoming incoming, const HandoverSender& handover, const AcceptHooks& hooks) const;

  base::Result<void, ServeError> run_concurrent(ConcurrentHost& host, std::size_t places, const StopFlag& stop,
                                                Log log) const;
  base::Result<void, ServeError> run(ConcurrentHost& host, const StopFlag& stop, Log log) const;
  void contend(Incoming incoming, OneAtATime& state, const HandoverSender& handover, const StopFlag& stop,
               const Log& log, const ServingContext& context = {}) const;

  SessionResult<RawLink> open_link(Incoming incoming) const;
  // Does not call close_link; the caller does when securing fails.
  base::Result<ClientLink, std::pair<Peer, pairing::AuthError>> secure(RawLink link) const;

  // Always calls close_link before it returns.
  SessionResult<void> serve_link(ClientLink link, CloseLink close_link, const Shared& form, ConcurrentHost& host,
                                 const Log& log) const;
  SessionResult<void> serve_link(ClientLink link, CloseLink close_link, const Single& form, ConcurrentHost& host,
                                 const Log& log) const;

 private:
  struct Discovery {
    // Run by the one "discovery" thread of the serving mode.
    std::shared_ptr<transport::discovery::Responder> responder;
    HostAnnouncementSource source;
  };
  struct UsbChannel {
    base::Sender<UsbStream> sender;
    std::shared_ptr<std::mutex> receiver_lock;
    std::shared_ptr<base::Receiver<UsbStream>> receiver;  // guarded by *receiver_lock
  };
  using Form = std::variant<Shared, Single>;
  // Why an incoming connection did not become a secured link.
  struct Unsecured {
    std::string text;
  };
  struct Concurrent;
  struct EngineTurn;

  Server() = default;
  SessionResult<void> serve_link_in(ClientLink link, const CloseLink& close_link, const Form& form,
                                    ConcurrentHost& host, const Log& log) const;
  // Opens and secures the connection; on failure its link is shut. `opened`,
  // when given, sees the link as soon as it is open and may end the attempt
  // by answering false.
  base::Result<Handover::Secured, Unsecured> open_and_secure(
      Incoming incoming, PendingLinks* pending, const std::function<bool(const CloseLink&)>& opened = {}) const;
  // One "session" thread of concurrent serving.
  void serve_session(Handover handover, Concurrent& serving, ConcurrentHost& host, const StopFlag& stop,
                     const Log& log) const;
  // One connection on the engine thread of one-at-a-time serving.
  EngineTurn serve_engine(Handover handover, OneAtATime& state, const ServingContext& context, ConcurrentHost& host,
                          const Log& log) const;
  void turn_away_busy(Incoming incoming, const AcceptHooks& hooks) const;

  ServerConfig config_;
  std::optional<Listener> network_;
  std::optional<Listener> stream_;
  std::optional<Discovery> discovery_;
  std::optional<UsbChannel> usb_;
  // "busy" threads alive; shared with the detached ones.
  std::shared_ptr<std::atomic<unsigned>> busy_;
  std::shared_ptr<pairing::HostSecurity> security_;
  std::shared_ptr<orientation::OrientationPolicy> orientation_;
  std::shared_ptr<stream_choice::StreamPolicy> streams_;
};

}  // namespace host_core::server
