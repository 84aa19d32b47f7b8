/*
 * Starts the application in two layers and turns the desktop's calls into messages for one control
 * loop. AppService::start gathers the folders, lock, log, keys and configuration, then
 * HostApp::start wires the channels and shared state and spawns the threads, with the control loop
 * last. After that, an operation checks its text arguments on the calling thread and posts a
 * message; the loop acts on it later, so true means accepted, not done. Snapshots and
 * notifications come back through the sink to the desktop's handler, while log lines go to the log
 * file. Shutdown runs the other way: loop joined, then log, then lock.
 */
#include "host_app/service.hpp"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/thread.hpp"
#include "host_app/control.hpp"
#include "host_app/detail/overload.hpp"
#include "host_app/engine.hpp"
#include "host_app/menu.hpp"
#include "host_app/profiles.hpp"
#include "host_app/search.hpp"
#include "host_app/settings.hpp"
#include "host_app/streams.hpp"
#include "host_core/stream_choice.hpp"
#include "transport/secure/keys.hpp"

namespace host_app::app {

namespace {

// The settings the control loop starts from. A file that cannot be used is
// moved aside first, so the first save does not erase it; when even that
// fails, nothing is saved over it this run.
files::Settings read_settings(HostAppConfig& config, const Sink& sink) {
  // Without a path no file is touched and the run uses default settings.
  if (!config.settings_path) return files::Settings{};
  auto aside = files::Settings::set_aside_unusable(*config.settings_path);
  if (!aside.ok()) {
    sink(LogLine{fmt::format("app: {}", aside.error().text())});
    // config is the caller's own object, so this reset also reaches the copies that start later
    // hands to the threads.
    config.settings_path.reset();
    return files::Settings{};
  }
  // A set value means a file was moved aside; its line is passed on before the load below.
  if (*aside) sink(LogLine{(*aside)->log_line});
  return files::Settings::load(*config.settings_path);
}

// Stops what a failed start had already started: the flag, the search woken,
// every thread joined.
void stop_started(std::atomic<bool>& stop, const WakeSender& wake, std::vector<std::thread>& threads) {
  // The flag is set before the wake message, so a search that wakes finds it already true and does
  // not go back to waiting.
  stop.store(true);
  (void)wake.send(std::monostate{});
  // Joining blocks until each body returns, so the caller gets its error with none of these
  // threads left running.
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace

std::thread spawn_named(std::string name, std::function<void()> body) {
  return base::start_named(std::move(name), std::move(body));
}

base::Result<std::unique_ptr<HostApp>, std::string> HostApp::start(HostAppConfig config,
                                                                   std::unique_ptr<Platform> platform, Sink sink,
                                                                   const Spawner& spawn) {
  // Named values rather than structured bindings: the lambdas below capture
  // them, which clang 14 does not allow for bindings.
  auto control_channel = base::channel<Message>();
  MessageSender messages = std::move(control_channel.first);
  MessageReceiver receiver = std::move(control_channel.second);
  // Both flags are shared pointers because the threads that read them go on running after start
  // has returned.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto retry_now = std::make_shared<std::atomic<bool>>(false);

  files::Settings settings = read_settings(config, sink);
  // The saved choice sets the starting mode. The engine and the control loop are given this same
  // policy object, and likewise the same book and streams.
  auto input = host_core::input::InputPolicy::create(settings.allow_input ? host_core::input::InputMode::On
                                                                          : host_core::input::InputMode::Off);
  auto book = std::make_shared<orientation::SharedBook>(orientation::OrientationBook(settings.orientations));
  profiles::ProfileBook profiles(settings.profiles);
  // This has to come before profiles is moved into the control parts further down.
  auto streams = std::make_shared<streams::AppStreams>(profiles);

  // Session threads report pairing events at the same time.
  config.security->on_event(
      [shared = std::make_shared<std::pair<std::mutex, MessageSender>>(
           std::piecewise_construct, std::tuple<>(), std::forward_as_tuple(messages))](
          host_core::pairing::PairingEvent event) {
        // The mutex and its sender live in one shared pair because a mutex can be neither copied
        // nor moved, while the stored handler must be copyable. The lock covers just the send.
        std::lock_guard lock(shared->first);
        (void)shared->second.send(message::PairingEvent{std::move(event)});
      });

  // Here wake is the receiving end, for the search thread, and wake_search the sending end, for
  // the control loop or the failure path.
  auto [wake_search, wake] = base::channel<std::monostate>();
  // The handles go to the control loop, which joins them when it leaves;
  // until "host-app" runs they are still ours to join.
  auto threads = std::make_shared<std::vector<std::thread>>();
  // Declared outside the try so that the handle is still in scope for the return at the end.
  std::thread loop;
  try {
    // A std::function body must be copyable, and the parts hold a move-only platform, so they sit
    // behind a shared pointer. The receivers and control parts below are wrapped for the same
    // reason.
    auto engine = std::make_shared<EngineParts>(EngineParts{config, std::move(platform), input, book, streams, messages});
    // If spawn throws, push_back never happens, so the vector holds exactly the threads that did
    // start.
    threads->push_back(spawn("engine", [engine, wait = EngineWait{stop, retry_now, kRetryPause}] {
      // The parts are moved out here, so a Spawner must run each body at most once.
      run_engine(std::move(*engine), wait);
    }));
    auto woken = std::make_shared<base::Receiver<std::monostate>>(std::move(wake));
    threads->push_back(spawn("device-search", [config, messages, stop, woken] {
      run_search(config, messages, std::move(*woken), stop);
    }));
    if (config.network_source) {
      threads->push_back(spawn("network-watch", [source = config.network_source, messages, stop] {
        run_network_watch(source, messages, stop);
      }));
    }
    // config is copied, not moved, because its security is still needed by the catch block and by
    // the return. settings, profiles and sink are moved and must not be used in this function
    // after this point.
    auto parts = std::make_shared<ControlParts>(ControlParts{
        .config = config,
        .settings = std::move(settings),
        .input_policy = input,
        .orientation = book,
        .profiles = std::move(profiles),
        .streams = streams,
        .messages = messages,
        .wake_search = wake_search,
        .retry_now = retry_now,
        .sink = std::move(sink),
        .first_invite = first_invite_id(),
        .clocks = {},
    });
    auto inbox = std::make_shared<MessageReceiver>(std::move(receiver));
    // Spawned last because it takes over the other handles. Once this call succeeds, the new
    // thread may already be moving the vector's contents out, so nothing later here may touch
    // threads. If it throws, the vector is still intact and the catch block joins what it holds.
    loop = spawn("host-app", [parts, inbox, stop, threads] {
      Control control(std::move(*parts));
      control.run(std::move(*inbox), stop, std::move(*threads));
    });
  } catch (const std::system_error& e) {
    // The empty handler replaces the pairing observer installed above, which would otherwise go on
    // holding a sender to a channel that no loop reads.
    config.security->on_event({});
    stop_started(*stop, wake_search, *threads);
    return base::Err{e.code().message()};
  }
  // The constructor is private, so std::make_unique cannot reach it and a plain new is used.
  return std::unique_ptr<HostApp>(new HostApp(std::move(messages), config.security, std::move(loop)));
}

HostApp::~HostApp() { stop(); }

void HostApp::stop() {
  (void)messages_.send(message::Stop{});
  // The join waits for the control loop to finish. It must not be reached from "host-app" itself,
  // for instance from inside the sink, because a thread cannot join itself and std::thread throws.
  if (thread_.joinable()) thread_.join();
}

bool HostApp::post(Message message) const { return messages_.send(std::move(message)); }

bool HostApp::is_paired(std::string_view digits) const {
  // Text that does not decode to a key gives an empty result, which counts as not paired.
  const auto key = transport::secure::keys::PublicKey::from_hex(digits);
  return key && security_->keyring()->peer(*key).has_value();
}

bool HostApp::set_nickname(std::string_view digits, std::string_view nickname) const {
  auto parsed = profiles::parse_nickname(nickname);
  // The pairing is checked at this moment only; the device may be forgotten before the loop
  // handles the message. The cheap parse goes first, so a bad nickname never reaches the keyring.
  if (!parsed.ok() || !is_paired(digits)) return false;
  return post(message::SetNickname{std::string(digits), std::move(parsed).value()});
}

bool HostApp::set_favorite(std::string_view digits, bool favorite) const {
  if (!is_paired(digits)) return false;
  return post(message::SetFavorite{std::string(digits), favorite});
}

bool HostApp::set_device_video(std::string_view digits, std::string_view word) const {
  // The word is decoded here, so the message carries a typed choice and an unknown word is refused
  // at once.
  const auto video = host_core::stream_choice::VideoChoice::from_word(word);
  if (!video || !is_paired(digits)) return false;
  return post(message::SetDeviceVideo{std::string(digits), *video});
}

bool HostApp::set_device_frame_rate(std::string_view digits, std::string_view word) const {
  const auto rate = host_core::stream_choice::FrameRateChoice::from_word(word);
  if (!rate || !is_paired(digits)) return false;
  return post(message::SetDeviceFrameRate{std::string(digits), *rate});
}

std::optional<devices::CableTarget> HostApp::cable_target(devices::DeviceKey key,
                                                          std::chrono::milliseconds wait) const {
  // Each call makes its own reply channel, so answers to callers waiting at the same time cannot
  // be mixed up.
  auto [reply, answer] = base::channel<std::optional<devices::CableTarget>>();
  if (!post(message::CableTarget{std::move(key), std::move(reply)})) return std::nullopt;
  auto got = answer.recv(wait);
  // The received variant holds the target type only if an answer came in time. That answer may
  // itself be none, so the caller cannot tell "no target" from a timeout.
  if (auto* target = std::get_if<std::optional<devices::CableTarget>>(&got)) return std::move(*target);
  return std::nullopt;
}

}  // namespace host_app::app

namespace host_app::service {

namespace {

constexpr std::string_view kVersion = "0.1.2";

// The returned sink runs on whichever thread calls it. During start, read_settings calls it on the
// starting thread, but with log lines alone, which go to the log and not to the handler.
app::Sink sink_of(EventHandler handler, std::shared_ptr<files::LogFile> log) {
  return [handler = std::move(handler), log = std::move(log)](app::Update update) {
    std::visit(detail::Overload{
                   [&](app::Snapshot& snapshot) {
                     handler(StateEvent{std::make_unique<view::AppState>(view::AppState::from_snapshot(snapshot))});
                   },
                   [&](session::Notification& notification) {
                     handler(NotificationEvent{view::notification_view(notification)});
                   },
                   [&](app::LogLine& line) { log->write_line(line.text); },
               },
               update);
  };
}

}  // namespace

std::string StartError::text() const { return already_running_ ? "KIVORA is already running" : message_; }

base::Result<AppService, StartError> AppService::start(StartOptions options, EventHandler handler) {
  std::filesystem::path app_folder;
  std::filesystem::path log_folder;
  if (options.data_folder) {
    // With a data folder of /tmp/x, logs go to /tmp/x/logs and the lock is /tmp/x/instance.lock.
    app_folder = *options.data_folder;
    log_folder = app_folder / "logs";
  } else {
    auto app = files::app_dir(options.mac_form, options.env);
    auto logs = files::log_dir(options.mac_form, options.env);
    // Both folders are required; one without the other still ends the start.
    if (!app || !logs) {
      return base::Err{StartError::failed("there is no folder for the app's files (LOCALAPPDATA or HOME is not set)")};
    }
    app_folder = std::move(*app);
    log_folder = std::move(*logs);
  }

  // The lock is taken before the log and keys are opened, so a second instance leaves without
  // opening either. It is a local until the final return, so an early error releases it.
  auto lock = files::SingleInstance::acquire(app_folder / "instance.lock");
  if (!lock.ok()) {
    if (lock.error().kind == files::InstanceError::Kind::AlreadyRunning) return base::Err{StartError::already_running()};
    return base::Err{StartError::failed(lock.error().text())};
  }
  auto opened_log = files::LogFile::open(log_folder);
  if (!opened_log.ok()) return base::Err{StartError::failed(fmt::format("cannot open the log: {}", opened_log.error().text))};
  // Shared because the key opener's log callback, the sink and the service each keep a hold on it.
  std::shared_ptr<files::LogFile> log = std::move(opened_log).value();

  log->write_line(fmt::format("app: Sidewell {} started ({})", kVersion, options.client_kind));
  if (options.data_folder) log->write_line(fmt::format("app: data folder {}", options.data_folder->string()));

  host_core::server::DiscoveryConfig discovery = host_core::server::DiscoveryConfig::for_this_host();
  // The label reads discovery's name and id, so this must come before discovery is moved into the
  // configuration.
  auto security = options.open_keys(app_folder, host_core::pairing::HostLabel{discovery.host_name, discovery.host_id},
                                    [log](std::string_view line) { log->write_line(line); });
  if (!security.ok()) {
    log->write_line(fmt::format("app: cannot open the keys: {}", security.error()));
    return base::Err{StartError::failed(fmt::format("cannot open the keys: {}", security.error()))};
  }

  app::HostAppConfig config = app::HostAppConfig::create(std::move(discovery), std::move(security).value());
  config.firewall_hint = std::move(options.firewall_hint);
  config.usb_hint = std::move(options.usb_hint);
  config.settings_path = app_folder / files::kSettingsFileName;
  // Runs after the fields above are filled in, so it can override them, the settings path
  // included, and before the platform is built.
  if (options.adjust) options.adjust(config);

  auto platform = options.platform_factory(app_folder / "metrics");
  auto app = app::HostApp::start(std::move(config), std::move(platform), sink_of(std::move(handler), log),
                                 options.spawn);
  if (!app.ok()) {
    log->write_line(fmt::format("app: cannot start: {}", app.error()));
    return base::Err{StartError::failed(fmt::format("cannot start: {}", app.error()))};
  }
  return AppService(std::move(lock).value(), std::move(log), std::move(app).value());
}

AppService::~AppService() {
  // A moved-from service has no app, so its destructor stops nothing and writes no line.
  if (!app_) return;
  app_->stop();
  // The app is stopped and destroyed before the line is written, so the control loop can log
  // nothing after "app: stopped".
  app_.reset();
  if (log_) log_->write_line("app: stopped");
}

// The local takes over the members and its destructor does the shutdown at the closing brace. The
// emptied original then passes through its own destructor without effect.
void AppService::quit() && { AppService leaving(std::move(*this)); }

bool AppService::connect(std::string_view id) const {
  auto key = menu::parse_connect_id(id);
  return key && post(app::message::Connect{std::move(*key)});
}

void AppService::disconnect() const { (void)post(app::message::Disconnect{}); }

bool AppService::disconnect_device(std::string_view id) const {
  const auto digits = menu::forget_key(id);
  // The digits are copied into a string because the message outlives this call and the caller's
  // id.
  return digits && post(app::message::DisconnectDevice{std::string(*digits)});
}

void AppService::refresh() const { (void)post(app::message::Refresh{}); }

std::optional<devices::CableTarget> AppService::cable_target(std::string_view id) const {
  auto key = menu::parse_connect_id(id);
  if (!key || !app_) return std::nullopt;
  // Blocks for up to 2000 ms by default. Called from the event handler it would hold up the very
  // loop that must answer, and so end with none.
  return app_->cable_target(std::move(*key));
}

void AppService::allow_input(bool allowed) const { (void)post(app::message::AllowInput{allowed}); }
void AppService::pair_new_device() const { (void)post(app::message::PairNewDevice{}); }
void AppService::cancel_pairing() const { (void)post(app::message::CancelPairing{}); }

bool AppService::forget(std::string_view id) const {
  const auto digits = menu::forget_key(id);
  return digits && post(app::message::Forget{std::string(*digits)});
}

bool AppService::choose_orientation(std::string_view question, std::string_view word, bool remember) const {
  const auto orientation = menu::orientation_of(word);
  // Here question must be bare key digits; it is not passed through forget_key as the ids are.
  if (!menu::is_key_digits(question) || !orientation) return false;
  return post(app::message::ChooseOrientation{std::string(question), *orientation, remember});
}

bool AppService::set_device_orientation(std::string_view id, std::string_view word) const {
  const auto digits = menu::forget_key(id);
  if (!digits) return false;
  // "ask" posts an empty orientation in place of a fixed one, and is tested before the word is
  // looked up as an orientation.
  if (word == "ask") return post(app::message::SetDeviceOrientation{std::string(*digits), std::nullopt});
  const auto orientation = menu::orientation_of(word);
  return orientation && post(app::message::SetDeviceOrientation{std::string(*digits), *orientation});
}

bool AppService::turn_device(std::string_view id, std::string_view word) const {
  const auto digits = menu::forget_key(id);
  const auto orientation = menu::orientation_of(word);
  // Unlike set_device_orientation, this has no "ask" case: the word must name an orientation.
  return digits && orientation && post(app::message::TurnDevice{std::string(*digits), *orientation});
}

bool AppService::set_follow_rotation(std::string_view id, bool on) const {
  const auto digits = menu::forget_key(id);
  return digits && post(app::message::SetFollowRotation{std::string(*digits), on});
}

bool AppService::set_nickname(std::string_view id, std::string_view nickname) const {
  const auto digits = menu::forget_key(id);
  // The profile operations call the app directly instead of using post, because the app checks the
  // value and the pairing first. The app_ test covers a service that was moved from.
  return digits && app_ && app_->set_nickname(*digits, nickname);
}

bool AppService::set_favorite(std::string_view id, bool favorite) const {
  const auto digits = menu::forget_key(id);
  return digits && app_ && app_->set_favorite(*digits, favorite);
}

bool AppService::set_device_video(std::string_view id, std::string_view word) const {
  const auto digits = menu::forget_key(id);
  return digits && app_ && app_->set_device_video(*digits, word);
}

bool AppService::set_device_frame_rate(std::string_view id, std::string_view word) const {
  const auto digits = menu::forget_key(id);
  return digits && app_ && app_->set_device_frame_rate(*digits, word);
}

void AppService::log_line(std::string_view line) const {
  if (log_) log_->write_line(line);
}

}  // namespace host_app::service
