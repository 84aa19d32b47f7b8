#include "host_app/testing/control_kit.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "protocol/control.hpp"
#include "transport/testing/socket_pair.hpp"

namespace host_app::testing {

using std::chrono::milliseconds;

std::optional<TcpDevice> tcp_device(bool stalled, std::optional<std::chrono::microseconds> write_timeout) {
  auto ends = transport::testing::tcp_pair();
  if (!ends.ok()) return std::nullopt;
  auto [device, host] = std::move(ends).value();
  if (stalled) {
    // Small buffers fill at once; the kernel keeps its own floor.
    const int small = 4096;
    (void)::setsockopt(host.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    (void)::setsockopt(device.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::vector<char> chunk(64 * 1024, 'x');
    while (::send(host.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
  }
  if (!host.set_write_timeout(write_timeout).ok()) return std::nullopt;
  auto peer = host.peer_addr();
  auto reader = host.try_clone();
  auto shutdown = host.try_clone();
  if (!peer.ok() || !reader.ok() || !shutdown.ok()) return std::nullopt;
  auto control = std::make_shared<transport::control::TcpControl>(
      *peer, std::move(host), std::move(reader).value(),
      transport::stream::TcpShutdown(std::move(shutdown).value().into_fd()));
  return TcpDevice{std::move(device), std::move(control)};
}

bool PlayedSession::goodbye_sent() const {
  for (const auto& message : device->inbox().take_all()) {
    if (std::holds_alternative<protocol::control::Goodbye>(message)) return true;
  }
  return false;
}

ControlKit::ControlKit(std::function<void(app::HostAppConfig&)> adjust) : settings_path(folder / "settings.ini") {
  security = memory_security(host_core::pairing::HostLabel{"Studio Mac", kHostId},
                             [this] { return host_core::pairing::Instant(milliseconds(gate_ms.load())); });

  host_core::server::DiscoveryConfig discovery;
  discovery.host_name = "Studio Mac";
  discovery.host_id = kHostId;
  app::HostAppConfig config = app::HostAppConfig::create(std::move(discovery), security);
  config.settings_path = settings_path;
  if (adjust) adjust(config);

  files::Settings settings = config.settings_path ? files::Settings::load(*config.settings_path) : files::Settings{};
  book = std::make_shared<orientation::SharedBook>(orientation::OrientationBook(settings.orientations));
  profiles::ProfileBook profiles(settings.profiles);
  streams = std::make_shared<streams::AppStreams>(profiles);
  input = host_core::input::InputPolicy::create(settings.allow_input ? host_core::input::InputMode::On
                                                                     : host_core::input::InputMode::Off);

  auto [tx, rx] = base::channel<app::Message>();
  auto [wake_tx, wake_rx] = base::channel<std::monostate>();
  wake.emplace(std::move(wake_rx));
  receiver_.emplace(std::move(rx));
  sender_.emplace(tx);

  // The service's pairing observer: every event becomes a message.
  security->on_event([sender = std::make_shared<std::pair<std::mutex, app::MessageSender>>(std::piecewise_construct,
                                                                                          std::tuple<>(),
                                                                                          std::tuple(tx))](
                         host_core::pairing::PairingEvent event) {
    std::lock_guard lock(sender->first);
    (void)sender->second.send(app::message::PairingEvent{std::move(event)});
  });

  session::Clocks clocks{
      [this] {
        {
          std::lock_guard lock(mutex_);
          ++clock_reads_;
        }
        changed_.notify_all();
        return session::Instant(milliseconds(monotonic_ms.load()));
      },
      [this] { return session::WallTime(milliseconds(wall_ms.load())); },
  };
  control_ = std::make_unique<app::Control>(app::ControlParts{
      .config = std::move(config),
      .settings = std::move(settings),
      .input_policy = input,
      .orientation = book,
      .profiles = std::move(profiles),
      .streams = streams,
      .messages = std::move(tx),
      .wake_search = std::move(wake_tx),
      .retry_now = retry_now,
      .sink =
          [this](app::Update update) {
            std::lock_guard lock(mutex_);
            const bool fail = fails_ && fails_(update);
            updates_.push_back(std::move(update));
            changed_.notify_all();
            if (fail) throw std::runtime_error("the window is gone");
          },
      .first_invite = 700,
      .clocks = std::move(clocks),
  });
}

ControlKit::~ControlKit() {
  if (loop_.joinable()) {
    if (sender_) (void)sender_->send(app::message::Stop{});
    loop_.join();
  }
  security->on_event({});
  control_.reset();
}

void ControlKit::handle(app::Message message) {
  control_->handle_message(std::move(message));
  control_->tick();
  control_->finish_goodbyes();
}

void ControlKit::drain() {
  while (auto message = receiver_->try_recv()) handle(std::move(*message));
}

bool ControlKit::handle_next(milliseconds timeout) {
  auto next = receiver_->recv(timeout);
  auto* message = std::get_if<app::Message>(&next);
  if (!message) return false;
  handle(std::move(*message));
  return true;
}

void ControlKit::advance(milliseconds by) {
  monotonic_ms += by.count();
  wall_ms += by.count();
  gate_ms += by.count();
  control_->tick();
  control_->finish_goodbyes();
}

void ControlKit::pair(const transport::secure::keys::PublicKey& key, std::string name) {
  auto peer = transport::secure::store::PairedPeer{std::move(name), key, ++device_ids_, kWallSeconds};
  if (!security->keyring()->remember(std::move(peer)).ok()) std::abort();
}

PlayedSession ControlKit::session_of(const transport::secure::keys::PublicKey& key, std::string name,
                                     std::uint64_t device_id) {
  auto [host_end, device_end] = transport::testing::MemoryControl::pair();
  observe::SessionHandle handle{
      .device_name = std::move(name),
      .display = observe::HelloDisplay{60'000, std::nullopt, 2732, 2048},
      .control = host_end,
      .session_stop = std::make_shared<std::atomic<bool>>(false),
      .orientation_switch = host_core::orientation::OrientationSwitch(
          protocol::orientation::OrientationChoice{}, [](protocol::orientation::Orientation) {
            return std::optional<protocol::orientation::OrientationChoice>();
          }),
      .session = observe::next_session++,
      .key = key,
      .device_id = device_id,
      .decoders = protocol::CodecSet{},
  };
  return PlayedSession{std::move(handle), std::move(device_end)};
}

void ControlKit::run_on_thread(std::vector<std::thread> threads) {
  auto receiver = std::move(*receiver_);
  receiver_.reset();
  loop_ = std::thread([this, receiver = std::move(receiver), threads = std::move(threads)]() mutable {
    control_->run(std::move(receiver), stop, std::move(threads));
  });
}

void ControlKit::join() {
  if (loop_.joinable()) loop_.join();
}

void ControlKit::drop_sender() {
  sender_.reset();
  security->on_event({});
}

std::vector<app::Update> ControlKit::updates() const {
  std::lock_guard lock(mutex_);
  return updates_;
}

std::vector<std::string> ControlKit::logs() const {
  std::vector<std::string> out;
  for (const auto& update : updates()) {
    if (const auto* line = std::get_if<app::LogLine>(&update)) out.push_back(line->text);
  }
  return out;
}

std::vector<session::Notification> ControlKit::notifications() const {
  std::vector<session::Notification> out;
  for (const auto& update : updates()) {
    if (const auto* n = std::get_if<session::Notification>(&update)) out.push_back(*n);
  }
  return out;
}

std::vector<app::Snapshot> ControlKit::snapshots() const {
  std::vector<app::Snapshot> out;
  for (const auto& update : updates()) {
    if (const auto* s = std::get_if<app::Snapshot>(&update)) out.push_back(*s);
  }
  return out;
}

void ControlKit::clear_updates() {
  std::lock_guard lock(mutex_);
  updates_.clear();
}

bool ControlKit::wait_for(const std::function<bool(const std::vector<app::Update>&)>& done,
                          milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(updates_); });
}

bool ControlKit::wait_for_clock_reads(std::uint64_t count, milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return clock_reads_.load() >= count; });
}

void ControlKit::fail_sink(std::function<bool(const app::Update&)> fails) {
  std::lock_guard lock(mutex_);
  fails_ = std::move(fails);
}

}  // namespace host_app::testing
