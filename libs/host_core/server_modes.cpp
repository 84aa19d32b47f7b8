// The two serving modes, the session registry, contending and turning away.

#include <fmt/format.h>

#include <thread>

#include "host_core/server.hpp"
#include "transport/mux.hpp"

namespace host_core::server {

namespace {

// The interval at which take_over, contend and the acceptor's final loop look again at a flag that
// another thread sets.
constexpr std::chrono::milliseconds kLook{10};
// How long a newcomer waits for the session or link it replaces to give way.
constexpr std::chrono::seconds kGiveWay{3};

}  // namespace

// ---- the registry ----

TakeOver DeviceSessions::take_over(const transport::secure::keys::PublicKey& key,
                                   const std::shared_ptr<SessionSlot>& slot, std::size_t limit) {
  // Set only when this key already had a session. It is waited for after the lock is released,
  // because the older thread needs that lock in remove.
  std::shared_ptr<SessionSlot> older;
  {
    std::lock_guard lock(lock_);
    // Tested under the same lock that stop_all holds, so a slot is either in the list when
    // stop_all walks it or refused here with its stop flag set.
    if (registry_.stopping) {
      slot->stop.store(true);
      return TakeOver::Stopping;
    }
    auto& running = registry_.running;
    for (std::size_t i = 0; i < running.size(); ++i) {
      if (running[i].first == key) {
        older = std::move(running[i].second);
        // The last entry fills the hole and the new slot goes to the end: {A, B, C} with a new A
        // becomes {C, B, A}. The count does not change, so a replacement succeeds even when the
        // registry is at its limit.
        running[i] = std::move(running.back());
        running.pop_back();
        running.emplace_back(key, slot);
        break;
      }
    }
    if (!older) {
      // The limit binds only a key that is not running yet: with 2 entries and a limit of 2 the
      // answer is Full, and nothing is changed.
      if (running.size() >= limit) return TakeOver::Full;
      running.emplace_back(key, slot);
      return TakeOver::Registered;
    }
  }
  // This order lets a session that sees stop read superseded and tell a take-over from the host
  // stopping.
  older->superseded.store(true);
  older->stop.store(true);
  // The older session's guard sets ended in release. The wait is bounded, and the answer is
  // Registered whether or not the older one ended in time.
  const auto deadline = std::chrono::steady_clock::now() + kGiveWay;
  while (!older->ended.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kLook);
  return TakeOver::Registered;
}

// stopping is never cleared, so a registry that was stopped accepts no further session.
void DeviceSessions::stop_all() {
  std::lock_guard lock(lock_);
  registry_.stopping = true;
  for (auto& [key, slot] : registry_.running) slot->stop.store(true);
}

std::size_t DeviceSessions::size() const {
  std::lock_guard lock(lock_);
  return registry_.running.size();
}

bool DeviceSessions::holds(const transport::secure::keys::PublicKey& key) const {
  std::lock_guard lock(lock_);
  for (const auto& entry : registry_.running) {
    if (entry.first == key) return true;
  }
  return false;
}

// Searches by slot, not by key: a superseded session's slot has already left the list, so its late
// remove finds nothing and leaves the newer session of the same device in place.
void DeviceSessions::remove(const std::shared_ptr<SessionSlot>& slot) {
  std::lock_guard lock(lock_);
  auto& running = registry_.running;
  for (std::size_t i = 0; i < running.size(); ++i) {
    if (running[i].second == slot) {
      running[i] = std::move(running.back());
      running.pop_back();
      return;
    }
  }
}

// ended goes first, so a take_over waiting on this slot can go on; the place is given back last,
// once the registry no longer lists the slot. The destructor calls this too, and released_ keeps
// the count from dropping twice.
void SessionThreadGuard::release() {
  if (released_) return;
  released_ = true;
  slot_->ended.store(true);
  registry_.remove(slot_);
  admitted_->fetch_sub(1);
}

std::unique_lock<std::mutex> lock_running(RunningDevice& cell) {
  // std::mutex has no poisoning: a lock left by a thread that ended is never
  // held, since every holder is a scoped guard.
  return std::unique_lock<std::mutex>(cell.lock);
}

void PendingLinks::add(const CloseLink& close) {
  {
    std::lock_guard lock(lock_);
    if (!closing_) {
      links_.push_back(close);
      return;
    }
  }
  // Runs without lock_ held, so a slow shutdown does not hold up other threads that add or remove
  // links.
  close();
}

// Copies of a CloseLink share one identity, so a copy finds the stored entry. A link that
// close_all has already taken out is simply not found.
void PendingLinks::remove(const CloseLink& close) {
  std::lock_guard lock(lock_);
  for (std::size_t i = 0; i < links_.size(); ++i) {
    if (links_[i].identity() == close.identity()) {
      links_[i] = std::move(links_.back());
      links_.pop_back();
      return;
    }
  }
}

// The flag and the swap happen under one lock: a link is either in the swapped list and shut
// below, or arrives later and is shut by add.
void PendingLinks::close_all() {
  std::vector<CloseLink> links;
  {
    std::lock_guard lock(lock_);
    closing_ = true;
    links.swap(links_);
  }
  for (const auto& close : links) close();
}

// ---- turning away ----

void turn_away(Incoming incoming, Duration timeout) {
  // The branches below fill both: the channel for the Reject, and the action that shuts the
  // connection in the way it was opened.
  std::shared_ptr<transport::control::ControlChannel> control;
  std::function<void()> shut;
  if (auto* cable = std::get_if<Incoming::Cable>(&incoming.connection)) {
    auto mux = transport::mux::open(std::move(cable->stream), transport::mux::kDatagramCapacity,
                                    transport::mux::kControlCapacity);
    // With no channel there is nothing to send a Reject on, so the connection just ends here.
    if (!mux.ok()) return;
    control = mux.value().control;
    // mux goes out of scope with this branch, so the control channel and a copy of the closer are
    // kept beyond it.
    shut = [closer = mux.value().closer] { closer.close(); };
  } else {
    auto& tcp = std::get<Incoming::Tcp>(incoming.connection).socket;
    if (incoming.origin == Origin::Stream) {
      auto mux = transport::mux::open(std::move(tcp), transport::mux::kDatagramCapacity,
                                      transport::mux::kControlCapacity);
      if (!mux.ok()) return;
      control = mux.value().control;
      shut = [closer = mux.value().closer] { closer.close(); };
    } else {
      auto tcp_control = transport::control::TcpControl::create(std::move(tcp));
      if (!tcp_control.ok()) return;
      control = tcp_control.value();
      shut = [c = tcp_control.value()] { c->shutdown(); };
    }
  }
  // Not secured yet: this Reject goes in the clear.
  reject_after_hello(*control, timeout);
  shut();
}

// ---- per-connection lines ----

namespace {

// Lines are filed under the peer's source, which has no port, so a device that reconnects from a
// new port each time still counts as one source.
void connection_line(const ServingContext& context, const Log& log, detail::LineKind kind, const Peer& peer,
                     std::string line) {
  if (context.lines) {
    context.lines->write(kind, peer.source(), std::move(line));
  } else {
    log(line);
  }
}

}  // namespace

// ---- concurrent serving ----

struct Server::Concurrent {
  // Threads that hold a place: raised in serve_session after authentication, lowered by the
  // thread's guard. The acceptor's admit hook reads it too.
  std::shared_ptr<std::atomic<std::size_t>> admitted;
  // The number of places, at least 1. Admission lets in limit + 1.
  std::size_t limit = 1;
  // Set by a session thread on a platform error, or by run_concurrent itself when it winds down.
  std::atomic<bool> serving_ended{false};
  std::mutex fatal_lock;
  std::optional<PlatformError> fatal;  // guarded by fatal_lock
  DeviceSessions sessions;
  ServingContext context;
};

// Runs one connection from handshake to end of session on its own thread. It first holds only the
// gate's share, then trades it for a counted place once the device is authenticated, and gives
// that place back before any pause after a failure.
void Server::serve_session(Handover handover, Concurrent& serving, ConcurrentHost& host, const StopFlag& stop,
                           const Log& log) const {
  const auto& context = serving.context;
  std::optional<Handover::Secured> secured;
  if (auto* incoming = std::get_if<Incoming>(&handover.v)) {
    // Copied because the connection moves away below, while the failure line still needs to name
    // its peer.
    const Peer peer = incoming->peer;
    connection_line(context, log, detail::LineKind::Connected, peer,
                    fmt::format("session: {} connected ({})", peer.text(), origin_word(incoming->origin)));
    auto link = open_and_secure(std::move(*incoming), context.pending);
    if (!link.ok()) {
      // Nothing was authenticated, so there is nothing to pause for: the
      // thread ends at once and gives its room back.
      connection_line(context, log, detail::LineKind::NotLetIn, peer, fmt::format("session: {}", link.error().text));
      return;
    }
    secured = std::move(link).value();
  } else {
    secured = std::move(std::get<Handover::Secured>(handover.v));
  }

  // Admission: as many authenticated connections as places, and one more.
  if (serving.admitted->fetch_add(1) >= serving.limit + 1) {
    // fetch_add returns the count before this thread: with a limit of 2, those that see 0, 1 or 2
    // stay and one that sees 3 undoes its increment. The place above the limit leaves room for a
    // device that reconnects while its earlier session is still counted.
    serving.admitted->fetch_sub(1);
    const auto& link = secured->link;
    log(fmt::format("host: {} ({}) turned away ({}): every place is taken", link.device.name, link.peer.text(),
                    origin_word(link.origin)));
    // The link is already secured, so unlike in turn_away this Reject goes over the authenticated
    // control channel.
    reject_after_hello(*link.control, config_.turn_away_timeout);
    secured->close_link();
    if (context.pending) context.pending->remove(secured->close_link);
    return;
  }
  // Read before the link moves into serve_link; the gate needs it for a pause afterwards.
  const std::string source = secured->link.peer.source();
  handover.share.release();  // the admission bounds this thread from here on

  auto slot = std::make_shared<SessionSlot>();
  // Made only after admission succeeded, so each increment is matched by one decrement on
  // whichever path the thread leaves.
  SessionThreadGuard guard(serving.admitted, serving.sessions, slot);
  auto result = serve_link(std::move(secured->link), secured->close_link,
                           Shared{slot, &serving.sessions, context.pending}, host, log);
  // Released before the error handling, so neither the place nor a waiting take_over is held up by
  // the retry pause.
  guard.release();
  if (result.ok()) return;
  if (const auto* platform = result.error().as_platform()) {
    {
      // If several sessions fail this way, the last one written is what run_concurrent returns.
      std::lock_guard lock(serving.fatal_lock);
      serving.fatal = *platform;
    }
    serving.serving_ended.store(true);
    return;
  }
  log(fmt::format("session: {}", result.error().text()));
  // A thread that pauses holds room, so a device failing in a loop cannot
  // grow the threads; without room it ends at once.
  if (!context.gate) {
    pause(config_.retry_pause, stop);
  } else if (auto room = context.gate->try_enter(source); room.ok()) {
    // room stays in scope through the pause, so the pausing thread counts against its source.
    pause(config_.retry_pause, stop);
  }
}

// Starts the acceptor and discovery threads, then gives each accepted connection a "session"
// thread until stop is set or a session fails with a platform error. All threads are joined before
// it returns.
base::Result<void, ServeError> Server::run_concurrent(ConcurrentHost& host, std::size_t places, const StopFlag& stop,
                                                      Log log) const {
  PendingLinks pending;
  detail::HandshakeGate gate(kHandshakes, kHandshakesPerSource);
  detail::ConnectionLog lines(log);
  Concurrent serving;
  serving.admitted = std::make_shared<std::atomic<std::size_t>>(0);
  // Zero places would admit nobody as a regular session, so 0 is raised to 1.
  serving.limit = std::max<std::size_t>(places, 1);
  serving.context = ServingContext{&pending, &gate, &lines};
  auto [handover_tx, handover_rx] = base::channel<Handover>();
  // Declared after the state its threads use, so it is joined first.
  base::ThreadScope scope;

  auto stop_test = [&stop, &serving] { return stop.load() || serving.serving_ended.load(); };
  // A hint at accept time; the place itself is taken once the device is
  // authenticated, so a connection still in its handshake holds none.
  AcceptHooks hooks{[admitted = serving.admitted, limit = serving.limit] { return admitted->load() < limit + 1; },
                    {},
                    stop_test,
                    log,
                    &gate,
                    &lines};
  auto started = scope.spawn("acceptor", [this, tx = std::move(handover_tx), hooks] { accept_loop(tx, hooks); });
  if (!started.ok()) return base::Err{ServeError(ServeError::Spawn{std::move(started).error()})};
  if (auto d = spawn_discovery(scope, stop_test, log); !d.ok()) {
    // The acceptor is already running; this makes its stop test true, so the join can finish.
    serving.serving_ended.store(true);
    scope.join_all();
    return base::Err{ServeError(ServeError::Spawn{std::move(d).error()})};
  }
  log(fmt::format("host: up to {} devices at the same time", serving.limit));

  while (!stop.load() && !serving.serving_ended.load()) {
    // Wakes at least every 50 ms, so a stop is noticed even when nobody connects.
    auto next = handover_rx.recv(kNap);
    if (std::holds_alternative<base::TimedOut>(next)) {
      host.idle();
      continue;
    }
    if (std::holds_alternative<base::Closed>(next)) break;
    // A Handover can hold a ClientLink with its unique_ptr and so cannot be copied; behind a
    // shared_ptr it leaves the lambda copyable.
    auto handover = std::make_shared<Handover>(std::get<Handover>(std::move(next)));
    auto session = scope.spawn("session", [this, handover, &serving, &host, &stop, &log] {
      serve_session(std::move(*handover), serving, host, stop, log);
    });
    // Only this connection is lost; serving goes on.
    if (!session.ok()) log(fmt::format("host: cannot start a session thread: {}", session.error().text));
  }

  // The order matters: running sessions are told to stop and unfinished handshakes have their
  // links shut before the join, which would otherwise wait for them. The lines are flushed last,
  // when no thread can add more.
  serving.serving_ended.store(true);
  serving.sessions.stop_all();
  pending.close_all();
  scope.join_all();
  lines.flush_all();
  std::lock_guard lock(serving.fatal_lock);
  if (serving.fatal) return base::Err{ServeError(std::move(*serving.fatal))};
  return base::ok;
}

// ---- one device at a time ----

struct Server::EngineTurn {
  // Stays ok when the connection ended before a session and its line is already written, so run
  // neither logs it again nor pauses.
  SessionResult<void> result = base::ok;
  // Only a failure after the device was authenticated is paused after: a
  // stranger's failures must not keep the one place from the next device.
  bool authenticated = false;
};

// Serves one connection on the engine thread. It publishes in state.running first how to shut the
// unauthenticated link, then the device's key, so that a contend thread can decide whether it may
// take the place.
Server::EngineTurn Server::serve_engine(Handover handover, OneAtATime& state, const ServingContext& context,
                                        ConcurrentHost& host, const Log& log) const {
  const Single form{&state, context.pending};
  if (auto* secured = std::get_if<Handover::Secured>(&handover.v)) {
    {
      // A contender arrives here already authenticated; its key is published before the session
      // starts, so that the same device connecting again is recognised.
      auto lock = lock_running(state.running);
      state.running.key = secured->link.device.key;
    }
    return {serve_link(std::move(secured->link), secured->close_link, form, host, log), true};
  }

  auto& incoming = std::get<Incoming>(handover.v);
  const Peer peer = incoming.peer;
  const auto word = origin_word(incoming.origin);
  {
    auto lock = lock_running(state.running);
    if (state.running.claimed) {
      // Admitted just before a known device claimed the place: it gives way unopened.
      lock.unlock();
      connection_line(context, log, detail::LineKind::ClosedForAKnownDevice, peer,
                      fmt::format("session: {} closed ({}): a known device takes the place", peer.text(), word));
      return {};
    }
  }
  connection_line(context, log, detail::LineKind::Connected, peer,
                  fmt::format("session: {} connected ({})", peer.text(), word));
  // Checking claimed and publishing the link under one lock leaves no gap: a claimant either finds
  // this link and shuts it, or has claimed already and this attempt ends by the false.
  auto link = open_and_secure(std::move(incoming), context.pending, [&state](const CloseLink& close) {
    auto lock = lock_running(state.running);
    if (state.running.claimed) return false;
    state.running.unauthenticated = close;
    return true;
  });
  bool gave_way = false;
  {
    auto lock = lock_running(state.running);
    // From here on a claimant can no longer shut this link through the cell, whether or not it was
    // secured.
    state.running.unauthenticated.reset();
    if (link.ok()) {
      // A device that claimed the place while this one authenticated keeps it.
      gave_way = state.running.claimed;
      // Set under the same lock as the check of claimed, so a contender sees either no key yet or
      // the key of a device that will really be served.
      if (!gave_way) state.running.key = link.value().link.device.key;
    }
  }
  if (!link.ok()) {
    connection_line(context, log, detail::LineKind::NotLetIn, peer, fmt::format("session: {}", link.error().text));
    return {};
  }
  auto& secured = link.value();
  if (gave_way) {
    // Shut without a Reject; the result below carries authenticated as false, so run does not
    // pause.
    secured.close_link();
    if (context.pending) context.pending->remove(secured.close_link);
    return {base::Err{SessionError::message(fmt::format("{} ({}) gave way to a device that was authenticated first",
                                                        secured.link.device.name, peer.text()))},
            false};
  }
  return {serve_link(std::move(secured.link), secured.close_link, form, host, log), true};
}

// Serves one device at a time on the calling thread. The acceptor sends it a connection when the
// place is free and starts a "contend" thread for one that arrives while it is taken; a contender
// that wins sends its secured link through the same channel.
base::Result<void, ServeError> Server::run(ConcurrentHost& host, const StopFlag& stop, Log log) const {
  OneAtATime state;
  PendingLinks pending;
  detail::HandshakeGate gate(kHandshakes, kHandshakesPerSource);
  detail::ConnectionLog lines(log);
  const ServingContext context{&pending, &gate, &lines};
  auto [handover_tx, handover_rx] = base::channel<Handover>();
  base::ThreadScope scope;

  auto stop_test = [&stop, &state] { return stop.load() || state.serving_ended.load(); };
  auto started = scope.spawn("acceptor", [this, &scope, &state, &stop, &context, &gate, &lines, stop_test, log,
                                          tx = std::move(handover_tx)] {
    // exchange returns the old value: the first connection finds false, is admitted and takes the
    // place in the same step; the next finds true and goes to contend.
    AcceptHooks hooks{[&state] { return !state.serving.exchange(true); },
                      [this, &scope, &state, &stop, &context, &log, &tx](Incoming incoming,
                                                                        detail::HandshakeGate::Share share) {
                        auto held = std::make_shared<std::pair<Incoming, detail::HandshakeGate::Share>>(
                            std::move(incoming), std::move(share));
                        auto r = scope.spawn("contend", [this, held, &state, &stop, &context, log, tx] {
                          // The room stays held until the thread ends.
                          const auto room = std::move(held->second);
                          contend(std::move(held->first), state, tx, stop, log, context);
                        });
                        if (!r.ok()) log(fmt::format("host: cannot start a thread for a connection: {}", r.error().text));
                      },
                      stop_test,
                      log,
                      &gate,
                      &lines};
    accept_loop(tx, hooks);
    // A session still starting when serving ends is stopped too: one still
    // waiting for its handshake or Hello by shutting its link.
    context.pending->close_all();
    // Repeated because the engine may start a turn with a value of stop it read just before the
    // flag was set, and so overwrite a single store.
    while (!state.serving_ended.load()) {
      state.session_stop.store(true);
      std::this_thread::sleep_for(kLook);
    }
  });
  if (!started.ok()) return base::Err{ServeError(ServeError::Spawn{std::move(started).error()})};
  if (auto d = spawn_discovery(scope, stop_test, log); !d.ok()) {
    state.serving_ended.store(true);
    scope.join_all();
    return base::Err{ServeError(ServeError::Spawn{std::move(d).error()})};
  }

  base::Result<void, ServeError> outcome = base::ok;
  while (!stop.load()) {
    auto next = handover_rx.recv(kNap);
    if (std::holds_alternative<base::TimedOut>(next)) {
      host.idle();
      continue;
    }
    if (std::holds_alternative<base::Closed>(next)) break;
    // Clears what a contender set to end the previous session. It copies stop instead of storing
    // false, so a stop that is already set also reaches the new session.
    state.session_stop.store(stop.load());
    auto turn = serve_engine(std::get<Handover>(std::move(next)), state, context, host, log);
    bool handed = false;
    {
      auto lock = lock_running(state.running);
      state.running.key.reset();
      state.running.unauthenticated.reset();
      // A claimant takes the place as it stands: `serving` stays set for it,
      // so no new connection slips in between.
      handed = state.running.handed = state.running.claimed;
      // Without a claimant the place is free again and the next accepted connection is admitted.
      if (!handed) state.serving.store(false);
    }
    if (turn.result.ok()) continue;
    if (const auto* platform = turn.result.error().as_platform()) {
      outcome = base::Err{ServeError(*platform)};
      break;
    }
    log(fmt::format("session: {}", turn.result.error().text()));
    // No pause when the place was handed over: the claimant is waiting for the engine, and its
    // wait has a deadline.
    if (turn.authenticated && !handed) pause(config_.retry_pause, stop);
  }

  // Ends the acceptor's final loop, which runs until this flag is set; the join would not return
  // without it.
  state.serving_ended.store(true);
  pending.close_all();
  scope.join_all();
  lines.flush_all();
  return outcome;
}

// Authenticates a connection that arrived while the place was taken, then either turns it away or
// claims the place. A claim ends what the engine is serving, waits up to kGiveWay for the place,
// and sends the secured link to the engine.
void Server::contend(Incoming incoming, OneAtATime& state, const HandoverSender& handover, const StopFlag& stop,
                     const Log& log, const ServingContext& context) const {
  const Peer peer = incoming.peer;
  const auto word = origin_word(incoming.origin);
  connection_line(context, log, detail::LineKind::ConnectedWhileBusy, peer,
                  fmt::format("host: {} connected ({}) while a session runs: checking which device it is", peer.text(),
                              word));
  // No callback is given, because the unauthenticated cell is kept for the engine's own link.
  auto secured = open_and_secure(std::move(incoming), context.pending);
  if (!secured.ok()) {
    connection_line(context, log, detail::LineKind::NotLetInWhileBusy, peer,
                    fmt::format("host: {}", secured.error().text));
    return;
  }
  auto link = std::move(secured.value().link);
  auto close_link = secured.value().close_link;
  // For the paths on which this thread keeps the link. After a successful send the engine has it,
  // and it must not be shut here.
  auto forget = [&] {
    close_link();
    if (context.pending) context.pending->remove(close_link);
  };

  enum class Seen { SameDevice, NotYetAuthenticated, AnotherDevice } seen = Seen::AnotherDevice;
  // Taken out of the cell under the lock but called after it is released. It stays empty when the
  // engine has not opened its link yet; the engine then finds claimed set and gives way by itself.
  std::optional<CloseLink> displaced;
  {
    auto lock = lock_running(state.running);
    // There is one claimant at a time. With a claim standing, seen stays AnotherDevice and this
    // connection is turned away, even if its key matches the running one.
    if (!state.running.claimed) {
      // An empty key never equals a device's key, so a match means that this device's own session
      // is running.
      if (state.running.key == link.device.key) {
        seen = Seen::SameDevice;
      } else if (!state.running.key) {
        seen = Seen::NotYetAuthenticated;
        displaced = std::exchange(state.running.unauthenticated, std::nullopt);
      }
      state.running.claimed = seen != Seen::AnotherDevice;
    }
  }
  if (seen == Seen::AnotherDevice) {
    log(fmt::format("host: {} ({}) turned away ({}): a session with another device is running", link.device.name,
                    peer.text(), word));
    reject_after_hello(*link.control, config_.turn_away_timeout);
    forget();
    return;
  }
  if (seen == Seen::SameDevice) {
    log(fmt::format("host: {} connected again ({}) while its earlier session runs: that session ends and this one "
                    "takes its place",
                    link.device.name, peer.text()));
    // Only asks the session to end; the place is free once the engine's turn is over, which the
    // loop below waits for.
    state.session_stop.store(true);
  } else {
    log(fmt::format("host: {} connected ({}) while the host was still authenticating another connection: that one "
                    "ends and this device takes its place",
                    link.device.name, peer.text()));
    if (displaced) (*displaced)();
  }

  // The place is this thread's once the engine hands it over, or at once
  // when the engine has nothing left to serve.
  const auto taken = [&state] {
    auto lock = lock_running(state.running);
    // With handed set, serving is already true on this thread's behalf and the exchange is
    // skipped. Otherwise the exchange wins only if the place was free; if it was taken, storing
    // true again changes nothing.
    if (!state.running.handed && state.serving.exchange(true)) return false;
    state.running.handed = false;
    state.running.claimed = false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + kGiveWay;
  // Tried once before any sleep, so a place that is already free is taken at once.
  bool owned = taken();
  while (!owned && !stop.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kLook);
    owned = taken();
  }
  if (!owned) {
    auto lock = lock_running(state.running);
    // Withdrawn so that the engine does not keep the place for a thread that has stopped waiting.
    state.running.claimed = false;
    if (state.running.handed) {
      // Handed over just as this thread gave up: give it back.
      state.running.handed = false;
      state.serving.store(false);
    }
  }
  if (owned && !stop.load()) {
    // The engine serves it next; its Hello is still unread on the link.
    if (!handover.send(Handover{Handover::Secured{std::move(link), close_link}})) {
      // The engine no longer receives: the place is given back and the link, which nobody will
      // serve, is shut.
      state.serving.store(false);
      forget();
    }
    return;
  }
  // The place was won but the host is stopping, so it is freed and the device gets a Reject below.
  if (owned) state.serving.store(false);
  if (seen == Seen::SameDevice) {
    log(fmt::format("host: {}'s earlier session did not end within {} s; the new connection is turned away",
                    link.device.name, kGiveWay.count()));
  } else {
    log(fmt::format("host: {}'s place was not free within {} s; the new connection is turned away", link.device.name,
                    kGiveWay.count()));
  }
  reject_after_hello(*link.control, config_.turn_away_timeout);
  forget();
}

}  // namespace host_core::server
