// The two serving modes, the session registry, contending and turning away.

#include <fmt/format.h>

#include <thread>

#include "host_core/server.hpp"
#include "transport/mux.hpp"

namespace host_core::server {

namespace {

constexpr std::chrono::milliseconds kLook{10};
constexpr std::chrono::seconds kGiveWay{3};

}  // namespace

// ---- the registry ----

TakeOver DeviceSessions::take_over(const transport::secure::keys::PublicKey& key,
                                   const std::shared_ptr<SessionSlot>& slot, std::size_t limit) {
  std::shared_ptr<SessionSlot> older;
  {
    std::lock_guard lock(lock_);
    if (registry_.stopping) {
      slot->stop.store(true);
      return TakeOver::Stopping;
    }
    auto& running = registry_.running;
    for (std::size_t i = 0; i < running.size(); ++i) {
      if (running[i].first == key) {
        older = std::move(running[i].second);
        running[i] = std::move(running.back());
        running.pop_back();
        running.emplace_back(key, slot);
        break;
      }
    }
    if (!older) {
      if (running.size() >= limit) return TakeOver::Full;
      running.emplace_back(key, slot);
      return TakeOver::Registered;
    }
  }
  older->stop.store(true);
  const auto deadline = std::chrono::steady_clock::now() + kGiveWay;
  while (!older->ended.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kLook);
  return TakeOver::Registered;
}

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
  close();
}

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
  std::shared_ptr<transport::control::ControlChannel> control;
  std::function<void()> shut;
  if (auto* cable = std::get_if<Incoming::Cable>(&incoming.connection)) {
    auto mux = transport::mux::open(std::move(cable->stream), transport::mux::kDatagramCapacity,
                                    transport::mux::kControlCapacity);
    if (!mux.ok()) return;
    control = mux.value().control;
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

// ---- concurrent serving ----

base::Result<void, ServeError> Server::run_concurrent(ConcurrentHost& host, std::size_t places, const StopFlag& stop,
                                                      Log log) const {
  auto admitted = std::make_shared<std::atomic<std::size_t>>(0);
  const std::size_t limit = std::max<std::size_t>(places, 1);
  std::atomic<bool> serving_ended{false};
  std::mutex fatal_lock;
  std::optional<PlatformError> fatal;  // guarded by fatal_lock
  DeviceSessions sessions;
  PendingLinks pending;
  auto [handover_tx, handover_rx] = base::channel<Handover>();
  // Declared after the state its threads use, so it is joined first.
  detail::ThreadScope scope;

  auto stop_test = [&stop, &serving_ended] { return stop.load() || serving_ended.load(); };
  AcceptHooks hooks{
      [admitted, limit] {
        if (admitted->fetch_add(1) < limit + 1) return true;
        admitted->fetch_sub(1);
        return false;
      },
      {}, stop_test, log};
  auto started = scope.spawn("acceptor", [this, tx = std::move(handover_tx), hooks] { accept_loop(tx, hooks); });
  if (!started.ok()) return base::Err{ServeError(ServeError::Spawn{std::move(started).error()})};
  if (auto d = spawn_discovery(scope, stop_test, log); !d.ok()) {
    serving_ended.store(true);
    scope.join_all();
    return base::Err{ServeError(ServeError::Spawn{std::move(d).error()})};
  }
  log(fmt::format("host: up to {} devices at the same time", limit));

  while (!stop.load() && !serving_ended.load()) {
    auto next = handover_rx.recv(kNap);
    if (std::holds_alternative<base::TimedOut>(next)) {
      host.idle();
      continue;
    }
    if (std::holds_alternative<base::Closed>(next)) break;
    auto handover = std::make_shared<Handover>(std::get<Handover>(std::move(next)));
    auto session = scope.spawn("session", [&, handover] {
      auto slot = std::make_shared<SessionSlot>();
      SessionThreadGuard guard(admitted, sessions, slot);
      auto result = [&]() -> SessionResult<void> {
        if (auto* incoming = std::get_if<Incoming>(&handover->v)) {
          return serve(std::move(*incoming), slot, sessions, host, log, &pending);
        }
        auto& secured = std::get<Handover::Secured>(handover->v);
        return serve_link(std::move(secured.link), secured.close_link, Shared{slot, &sessions, &pending}, host, log);
      }();
      guard.release();
      if (result.ok()) return;
      if (const auto* platform = result.error().as_platform()) {
        {
          std::lock_guard lock(fatal_lock);
          fatal = *platform;
        }
        serving_ended.store(true);
        return;
      }
      log(fmt::format("session: {}", result.error().text()));
      pause(config_.retry_pause, stop);
    });
    if (!session.ok()) {
      admitted->fetch_sub(1);
      log(fmt::format("host: cannot start a session thread: {}", session.error().text));
    }
  }

  serving_ended.store(true);
  sessions.stop_all();
  pending.close_all();
  scope.join_all();
  std::lock_guard lock(fatal_lock);
  if (fatal) return base::Err{ServeError(std::move(*fatal))};
  return base::ok;
}

// ---- one device at a time ----

base::Result<void, ServeError> Server::run(ConcurrentHost& host, const StopFlag& stop, Log log) const {
  OneAtATime state;
  PendingLinks pending;
  auto [handover_tx, handover_rx] = base::channel<Handover>();
  detail::ThreadScope scope;

  auto stop_test = [&stop, &state] { return stop.load() || state.serving_ended.load(); };
  auto started = scope.spawn("acceptor", [this, &scope, &state, &stop, &pending, stop_test, log,
                                          tx = std::move(handover_tx)] {
    AcceptHooks hooks{[&state] { return !state.serving.exchange(true); },
                      [this, &scope, &state, &stop, &pending, &log, &tx](Incoming incoming) {
                        auto held = std::make_shared<Incoming>(std::move(incoming));
                        auto r = scope.spawn("contend", [this, held, &state, &stop, &pending, log, tx] {
                          contend(std::move(*held), state, tx, stop, log, &pending);
                        });
                        if (!r.ok()) log(fmt::format("host: cannot start a thread for a connection: {}", r.error().text));
                      },
                      stop_test, log};
    accept_loop(tx, hooks);
    // A session still starting when serving ends is stopped too: one still
    // waiting for its handshake or Hello by shutting its link.
    pending.close_all();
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
    auto handover = std::get<Handover>(std::move(next));
    state.session_stop.store(stop.load());
    SessionResult<void> result = base::ok;
    if (auto* incoming = std::get_if<Incoming>(&handover.v)) {
      log(fmt::format("session: {} connected ({})", incoming->peer.text(), origin_word(incoming->origin)));
      result = open_and_secure_then(std::move(*incoming), Single{&state, &pending}, host, log);
    } else {
      auto& secured = std::get<Handover::Secured>(handover.v);
      result = serve_link(std::move(secured.link), secured.close_link, Single{&state, &pending}, host, log);
    }
    {
      auto lock = lock_running(state.running);
      state.running.key.reset();
    }
    state.serving.store(false);
    if (result.ok()) continue;
    if (const auto* platform = result.error().as_platform()) {
      outcome = base::Err{ServeError(*platform)};
      break;
    }
    log(fmt::format("session: {}", result.error().text()));
    pause(config_.retry_pause, stop);
  }

  state.serving_ended.store(true);
  pending.close_all();
  scope.join_all();
  return outcome;
}

void Server::contend(Incoming incoming, OneAtATime& state, const HandoverSender& handover, const StopFlag& stop,
                     const Log& log, PendingLinks* pending) const {
  const auto peer = incoming.peer.text();
  const auto word = origin_word(incoming.origin);
  if (busy_->fetch_add(1) >= kMaxTurnAway) {
    busy_->fetch_sub(1);
    log(fmt::format("host: {} closed ({}): a session is running and {} clients are already being turned away", peer,
                    word, kMaxTurnAway));
    return;
  }
  log(fmt::format("host: {} connected ({}) while a session runs: checking which device it is", peer, word));
  [&] {
    auto raw = open_link(std::move(incoming));
    if (!raw.ok()) {
      log(fmt::format("host: {}", raw.error().text()));
      return;
    }
    auto close_link = raw.value().close_link;
    // Stays pending until the engine serves it, or until it is turned away.
    if (pending) pending->add(close_link);
    auto forget = [&] {
      if (pending) pending->remove(close_link);
    };
    auto secured = secure(std::move(raw).value());
    if (!secured.ok()) {
      log(fmt::format("host: {} not let in: {}", secured.error().first.text(), secured.error().second.text()));
      close_link();
      forget();
      return;
    }
    auto link = std::move(secured).value();
    bool same = false;
    {
      auto lock = lock_running(state.running);
      same = state.running.key == link.device.key;
    }
    if (same) {
      log(fmt::format("host: {} connected again ({}) while its earlier session runs: that session ends and this one "
                      "takes its place",
                      link.device.name, peer));
      state.session_stop.store(true);
      const auto deadline = std::chrono::steady_clock::now() + kGiveWay;
      bool taken = false;
      while (!(taken = !state.serving.exchange(true))) {
        if (stop.load() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kLook);
      }
      if (taken) {
        // The engine serves it next; its Hello is still unread on the link.
        if (!handover.send(Handover{Handover::Secured{std::move(link), close_link}})) {
          state.serving.store(false);
          close_link();
          forget();
        }
        return;
      }
      log(fmt::format("host: {}'s earlier session did not end within {} s; the new connection is turned away",
                      link.device.name, kGiveWay.count()));
    } else {
      log(fmt::format("host: {} ({}) turned away ({}): a session with another device is running", link.device.name,
                      peer, word));
    }
    reject_after_hello(*link.control, config_.turn_away_timeout);
    close_link();
    forget();
  }();
  busy_->fetch_sub(1);
}

}  // namespace host_core::server
