#pragma once
// The running application service: what the desktop starts on its
// "engine-start" thread and drives through the engine operations.
//
// AppService::start takes the instance lock, opens the log and the keys,
// builds and adjusts the configuration, builds the platform and starts the
// service's threads: "engine", "device-search", "network-watch" (only with a
// network source) and "host-app", the control loop, which is the only thread
// that calls the desktop's handler. The operations may be called from any
// thread at once: each checks the page's ids and posts one message (the
// profile operations read the keyring through the host security's own lock;
// cable_target waits up to 2 s for its answer; log_line writes at once).
// Dropping the service, or quit, stops the control loop, which joins every
// other thread, and writes "app: stopped" once.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/log.hpp"
#include "base/result.hpp"
#include "host_app/app_state.hpp"
#include "host_app/config.hpp"
#include "host_app/devices.hpp"
#include "host_app/files.hpp"
#include "host_app/message.hpp"
#include "host_app/platform.hpp"
#include "host_app/publish.hpp"
#include "host_app/view.hpp"
#include "host_core/pairing.hpp"

namespace host_app::app {

inline constexpr std::chrono::milliseconds kCableTargetWait{2000};

// Starts a thread that names itself `name` and runs `body`; throws
// std::system_error when the system cannot start it, as std::thread does.
using Spawner = std::function<std::thread(std::string name, std::function<void()> body)>;
std::thread spawn_named(std::string name, std::function<void()> body);

// The control loop's handle: its channel, the host security, its thread.
class HostApp {
 public:
  // Steps from the control channel on: the settings (a file that cannot be
  // used is set aside first, its line handed to `sink`), the input policy
  // and books, the pairing observer, then the threads. A thread that cannot
  // start stops those already started before the error (the system's text)
  // is given.
  static base::Result<std::unique_ptr<HostApp>, std::string> start(HostAppConfig config,
                                                                   std::unique_ptr<Platform> platform, Sink sink,
                                                                   const Spawner& spawn = spawn_named);
  // Calls stop.
  ~HostApp();
  HostApp(const HostApp&) = delete;
  HostApp& operator=(const HostApp&) = delete;

  // Posts Stop and joins "host-app", which joins every other thread first.
  // Again: posts quietly and finds nothing to join.
  void stop();
  // False when the control loop has ended.
  bool post(Message message) const;

  // The profile operations: the value decoded, the key digits a paired
  // device's, then posted. False when any of these fails.
  bool set_nickname(std::string_view digits, std::string_view nickname) const;
  bool set_favorite(std::string_view digits, bool favorite) const;
  bool set_device_video(std::string_view digits, std::string_view word) const;
  bool set_device_frame_rate(std::string_view digits, std::string_view word) const;
  // The control loop's answer within `wait`, else none; a late answer is
  // dropped.
  std::optional<devices::CableTarget> cable_target(devices::DeviceKey key,
                                                   std::chrono::milliseconds wait = kCableTargetWait) const;

  const std::shared_ptr<host_core::pairing::HostSecurity>& security() const { return security_; }

 private:
  HostApp(MessageSender messages, std::shared_ptr<host_core::pairing::HostSecurity> security, std::thread thread)
      : messages_(std::move(messages)), security_(std::move(security)), thread_(std::move(thread)) {}
  bool is_paired(std::string_view digits) const;

  MessageSender messages_;
  std::shared_ptr<host_core::pairing::HostSecurity> security_;
  std::thread thread_;
};

}  // namespace host_app::app

namespace host_app::service {

struct StateEvent {
  std::unique_ptr<view::AppState> state;
};
struct NotificationEvent {
  view::NotificationView notification;
};
using EngineEvent = std::variant<StateEvent, NotificationEvent>;
// The desktop's handler; called on "host-app" only.
using EventHandler = std::function<void(EngineEvent)>;

using PlatformFactory = std::function<std::unique_ptr<app::Platform>(const std::filesystem::path& metrics)>;
using KeyOpener = std::function<base::Result<std::shared_ptr<host_core::pairing::HostSecurity>, std::string>(
    const std::filesystem::path& app_folder, host_core::pairing::HostLabel label, base::LogSink log)>;

struct StartOptions {
  std::string firewall_hint;
  std::string usb_hint;
  // The application folder (its "logs" subfolder the log folder); none: the
  // user's folders.
  std::optional<std::filesystem::path> data_folder;
  PlatformFactory platform_factory;
  KeyOpener open_keys;
  std::string_view client_kind;  // named in the start line
  // Runs once on the finished configuration, before anything uses it.
  std::function<void(app::HostAppConfig&)> adjust;
  bool mac_form = true;
  files::EnvReader env = files::system_env;
  app::Spawner spawn = app::spawn_named;
};

class StartError {
 public:
  static StartError already_running() { return StartError(true, {}); }
  static StartError failed(std::string message) { return StartError(false, std::move(message)); }
  bool is_already_running() const { return already_running_; }
  // "KIVORA is already running", or the message unchanged.
  std::string text() const;

 private:
  StartError(bool already_running, std::string message)
      : already_running_(already_running), message_(std::move(message)) {}
  bool already_running_ = false;
  std::string message_;
};

class AppService {
 public:
  static base::Result<AppService, StartError> start(StartOptions options, EventHandler handler);

  AppService(AppService&&) noexcept = default;
  AppService& operator=(AppService&&) = delete;
  // Stops the host application (if it still runs), writes "app: stopped",
  // then lets go of the log and the instance lock.
  ~AppService();

  bool connect(std::string_view id) const;
  void disconnect() const;
  bool disconnect_device(std::string_view id) const;
  void refresh() const;
  std::optional<devices::CableTarget> cable_target(std::string_view id) const;
  void allow_input(bool allowed) const;
  void pair_new_device() const;
  void cancel_pairing() const;
  bool forget(std::string_view id) const;
  bool choose_orientation(std::string_view question, std::string_view word, bool remember) const;
  bool set_device_orientation(std::string_view id, std::string_view word) const;
  bool turn_device(std::string_view id, std::string_view word) const;
  bool set_follow_rotation(std::string_view id, bool on) const;
  bool set_nickname(std::string_view id, std::string_view nickname) const;
  bool set_favorite(std::string_view id, bool favorite) const;
  bool set_device_video(std::string_view id, std::string_view word) const;
  bool set_device_frame_rate(std::string_view id, std::string_view word) const;
  // Written at once, whether or not the engine runs.
  void log_line(std::string_view line) const;
  // Consumes the service: the same steps as dropping it.
  void quit() &&;

 private:
  AppService(files::SingleInstance lock, std::shared_ptr<files::LogFile> log, std::unique_ptr<app::HostApp> app)
      : lock_(std::move(lock)), log_(std::move(log)), app_(std::move(app)) {}
  bool post(app::Message message) const { return app_ && app_->post(std::move(message)); }

  // Declared in the reverse of their release: the app, the log, the lock.
  files::SingleInstance lock_;
  std::shared_ptr<files::LogFile> log_;
  std::unique_ptr<app::HostApp> app_;
};

}  // namespace host_app::service
