#include "desktop/app.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <system_error>

#include "base/thread.hpp"
#include "desktop/platform/mac.hpp"
#include "desktop/startup_message.hpp"
#include "desktop/text.hpp"
#include "desktop/ui_settings.hpp"
#include "desktop/window.hpp"
#include "host_app/view.hpp"
#include "usage_analytics/settings.hpp"

namespace desktop::app {
namespace {

using Clock = std::chrono::steady_clock;

long long whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool present(const nlohmann::json& state, const char* key) {
  const auto it = state.find(key);
  return it != state.end() && !it->is_null();
}

}  // namespace

base::Result<std::filesystem::path, std::string> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Err{ec.message()};
  return path;
}

void write_standard_error(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

Wiring Wiring::completed() const {
  Wiring w = *this;
  if (!w.start_engine)
    w.start_engine = [](engine::EventSink) -> base::Result<std::unique_ptr<engine::Engine>, engine::StartError> {
      return base::Err{engine::StartError{std::string(kNoEngine)}};
    };
  if (!w.os_name) w.os_name = [] { return std::string("macOS"); };
  if (!w.tray_update) w.tray_update = updater::tray_update;
  if (!w.usage_http) w.usage_http = platform::mac::usage_http;
  if (!w.executable) w.executable = own_executable;
  if (!w.run_key) {
    w.run_key = [env = w.env ? w.env : host_app::files::EnvReader(host_app::files::system_env)] {
      return std::shared_ptr<sign_in::RunKey>(std::make_shared<platform::mac::SystemRunKey>(env));
    };
  }
  if (!w.env) w.env = host_app::files::system_env;
  if (!w.standard_error) w.standard_error = write_standard_error;
  return w;
}

std::shared_ptr<App> App::create(frame::Frame& frame, Startup startup, Wiring wiring) {
  return std::shared_ptr<App>(new App(frame, std::move(startup), std::move(wiring)));
}

App::App(frame::Frame& frame, Startup startup, Wiring wiring)
    : frame_(frame), startup_(std::move(startup)), wiring_(wiring.completed()) {}

App::~App() {
  if (engine_start_.joinable()) engine_start_.join();
  if (quit_thread_.joinable()) quit_thread_.join();
  if (tray_thread_.joinable()) tray_thread_.join();
  // The tray's objects are the framework's and belong to this thread.
  if (auto shell = this->shell()) shell->set_tray(std::nullopt);
}

std::shared_ptr<shell::Shell> App::shell() const {
  std::lock_guard lock(managed_mutex_);
  return shell_;
}

std::shared_ptr<usage::Usage> App::usage() const {
  std::lock_guard lock(managed_mutex_);
  return usage_;
}

std::shared_ptr<CrashReports> App::crash_reports() const {
  std::lock_guard lock(managed_mutex_);
  return crash_;
}

std::shared_ptr<desktop::account::DesktopAccount> App::account() const {
  std::lock_guard lock(managed_mutex_);
  return account_;
}

std::shared_ptr<updater::Updater> App::updater() const {
  std::lock_guard lock(managed_mutex_);
  return updater_;
}

void App::log(std::string_view line) {
  if (auto shell = this->shell()) shell->log(line);
}

base::LogSink App::desktop_log() {
  return [weak = weak_from_this()](std::string_view line) {
    if (auto self = weak.lock()) self->log(line);
  };
}

void App::run_setup() {
  auto done = setup();
  if (done.ok()) return;
  report_startup_failure(shell().get(), done.error(), wiring_.env, wiring_.standard_error);
  frame_.exit(1);
}

base::Result<void, std::string> App::setup() {
  const args::Launch& launch = startup_.launch;
  if (launch.quit) {
    frame_.exit(0);
    return base::ok;
  }
  const bool demo = startup_.demo_state.has_value();
  std::optional<std::filesystem::path> override_dir;
  if (demo) override_dir = std::filesystem::temp_directory_path() / "SidewellDemo";
  auto folders = files::Folders::resolve(override_dir, wiring_.env);
  if (!folders) return base::Err{std::string(kNoFolders)};

  auto settings = ui_settings::UiSettings::load(folders->app / ui_settings::kFileName);
  const bool sharing = settings.share_usage_data;

  auto program = wiring_.executable();
  if (!program.ok()) return base::Err{fmt::format("the app's own path is unknown: {}", program.error())};
  sign_in::StartAtSignIn sign_in(*program, sign_in::Entry{}, wiring_.run_key());

  auto usage = usage::Usage::create(demo ? std::nullopt : usage_analytics::embedded_settings(), sharing,
                                    usage::Places{folders->app, std::nullopt},
                                    usage::Platform::system(wiring_.os_name, desktop_log()));
  std::shared_ptr<CrashReports> crash;
  if (wiring_.crash_reporting) crash = wiring_.crash_reporting(*folders, demo, desktop_log());

  auto shell = std::make_shared<shell::Shell>(*folders, std::move(settings), std::move(sign_in), demo,
                                              startup_.started);
  {
    std::lock_guard lock(managed_mutex_);
    shell_ = shell;
  }
  if (crash) {
    crash->start(sharing);
    std::lock_guard lock(managed_mutex_);
    crash_ = crash;
  }
  {
    std::lock_guard lock(managed_mutex_);
    account_ = wiring_.account ? wiring_.account() : account::DesktopAccount::for_this_build(wiring_.env);
    usage_ = usage;
  }

  if (!launch.ignored.empty())
    shell->log(fmt::format("app: ignored arguments {}", text::debug_list(launch.ignored)));

  auto backend = frame_.new_tray();
  if (!backend.ok()) return base::Err{fmt::format("cannot add the tray icon: {}", backend.error())};
  auto tray = tray::Tray::create(std::move(backend).value(), shell->tray_words(),
                                 [this](tray::TrayAction action) { on_tray_action(action); });
  if (!tray.ok()) return base::Err{fmt::format("cannot add the tray icon: {}", tray.error())};
  shell->set_tray(std::move(tray).value());

  auto window = window::create(frame_, !launch.background);
  if (!window.ok()) return base::Err{fmt::format("cannot create the window: {}", window.error())};

  if (demo) {
    install_demo(*shell);
    return base::ok;
  }
  auto updater = updater::start(folders->app, usage::kAppVersion,
                                updater::StartHooks{desktop_log(), [usage](const usage_analytics::Event& event) {
                                                      usage->record(event);
                                                    }});
  {
    std::lock_guard lock(managed_mutex_);
    updater_ = std::move(updater);
  }
  usage::start_sender(usage, wiring_.usage_http());
  start_engine();
  return base::ok;
}

void App::install_demo(shell::Shell& shell) {
  if (shell.engine().install(std::make_unique<engine::DemoEngine>(wiring_.standard_error)) != nullptr) return;
  shell.log("app: demo mode, no engine; the state comes from the file");
  publish_state(*startup_.demo_state);
}

void App::start_engine() {
  try {
    engine_start_ = std::thread([this] {
      base::set_thread_name("engine-start");
      engine_start();
      std::lock_guard lock(start_mutex_);
      start_over_ = true;
      start_done_.notify_all();
    });
  } catch (const std::system_error& e) {
    auto shell = this->shell();
    shell->engine().failed();
    const std::string reason = fmt::format("cannot start the engine's thread: {}", e.what());
    shell->log(fmt::format("app: {}", reason));
    publish_state(engine::start_failure_state("", reason));
  }
}

void App::engine_start() {
  const auto begun = Clock::now();
  auto started = wiring_.start_engine([this](engine::EngineEvent event) { on_engine_event(std::move(event)); });
  auto shell = this->shell();
  if (!started.ok()) {
    shell->engine().failed();
    shell->log(fmt::format("app: the engine did not start: {}", started.error().text));
    publish_state(engine::start_failure_state("", started.error().text));
    return;
  }
  if (auto refused = shell->engine().install(std::move(started).value())) {
    refused->quit();
    return;
  }
  const auto now = Clock::now();
  shell->log(fmt::format("app: engine up in {} ms ({} ms after start)", whole_ms(now - begun),
                         whole_ms(now - shell->started())));
}

bool App::wait_engine_start(std::chrono::steady_clock::duration timeout) {
  if (!engine_start_.joinable()) return true;
  std::unique_lock lock(start_mutex_);
  if (!start_done_.wait_for(lock, timeout, [&] { return start_over_; })) return false;
  lock.unlock();
  engine_start_.join();
  return true;
}

void App::on_engine_event(engine::EngineEvent event) {
  auto shell = this->shell();
  if (!shell) return;
  if (auto* event_state = std::get_if<engine::StateEvent>(&event)) {
    if (!event_state->state) return;
    const host_app::view::AppState& state = *event_state->state;
    std::shared_ptr<usage::Usage> usage;
    std::shared_ptr<CrashReports> crash;
    {
      std::lock_guard lock(managed_mutex_);
      usage = usage_;
      crash = crash_;
    }
    // The value form, made once for both observers.
    const nlohmann::json value = host_app::view::json_value(state);
    if (usage) usage->on_state(value);
    if (crash) crash->observe(value);
    shell->note_state_for_page(present(value, "pairing") || present(value, "orientationPrompt"));
    // The text form writes bad UTF-8 as U+FFFD: it cannot fail.
    publish_state(host_app::view::json_text(state));
    return;
  }
  auto& notification = std::get<engine::NotificationEvent>(event).notification;
  shell->notification_for_page(host_app::view::json_text(notification),
                               [this](std::string json) { frame_.emit(kNotificationEvent, std::move(json)); });
}

void App::publish_state(std::string json) {
  if (auto shell = this->shell()) shell->set_state(json);
  frame_.emit(kStateEvent, std::move(json));
}

bool App::on_exit_requested(std::optional<int> code) {
  if (code) return true;
  quit();
  return false;
}

void App::on_reopen() {
  if (frame_.window_visible()) return;
  window::show(frame_);
  frame_.emit(window::kShownEvent, std::nullopt);
}

void App::on_window_close_requested() { window::hide(frame_); }

void App::on_menu_event(std::string_view id) {
  if (id == menu::kQuitId) quit();
}

void App::on_tray_action(tray::TrayAction action) {
  switch (action) {
    case tray::TrayAction::Open: window::show_again(frame_); return;
    case tray::TrayAction::Disconnect:
      if (auto shell = this->shell()) (void)shell->engine().with([](engine::Engine& e) { e.disconnect(); });
      return;
    case tray::TrayAction::Turn:
      if (auto shell = this->shell()) {
        const auto words = shell->tray_words();
        if (words.turn_target)
          (void)shell->engine().with([&](engine::Engine& e) {
            return e.turn_device(words.turn_target->id, words.turn_target->to);
          });
      }
      return;
    case tray::TrayAction::Update: {
      // The one asking now will answer for this click too.
      if (!tray_thread_over_) return;
      if (tray_thread_.joinable()) tray_thread_.join();
      tray_thread_over_ = false;
      try {
        tray_thread_ = std::thread([this] {
          const bool handed_over = wiring_.tray_update();
          // Over before its answer runs: a click after the answer asks anew.
          tray_thread_over_ = true;
          if (!handed_over) frame_.post([this] { window::show_again(frame_); });
        });
      } catch (const std::system_error&) {
        // Nothing to answer: the window stays as it is.
        tray_thread_over_ = true;
      }
      return;
    }
    case tray::TrayAction::Quit: quit(); return;
  }
}

void App::second_start(const std::vector<std::string>& argv) {
  switch (args::second_start(argv)) {
    case args::SecondStart::Quit: quit(); return;
    case args::SecondStart::Nothing: return;
    case args::SecondStart::Show: window::show_again(frame_); return;
  }
}

void App::quit() {
  auto shell = this->shell();
  if (!shell) {
    frame_.exit(0);
    return;
  }
  if (!shell->begin_quitting()) return;
  shell->log("app: quit requested");
  window::hide(frame_);
  try {
    quit_thread_ = std::thread([this, shell] {
      base::set_thread_name("quit");
      if (auto engine = shell->engine().take(wiring_.quit_wait)) engine->quit();
      frame_.exit(0);
    });
  } catch (const std::system_error&) {
    frame_.exit(0);
  }
}

account::Adjustment account_adjustment(App& app) {
  auto managed = app.account();
  if (!managed) return [](host_app::app::HostAppConfig&) {};
  // The service outlives no App: its lines and views reach the App only while it lives.
  std::weak_ptr<App> weak = app.weak_from_this();
  auto log = [weak](std::string_view line) {
    if (auto a = weak.lock()) {
      if (auto shell = a->shell()) shell->log(line);
    }
  };
  auto emit = [weak](std::string_view event, std::string json_text) {
    if (auto a = weak.lock()) a->frame().emit(event, std::move(json_text));
  };
  return managed->engine_adjustment(std::make_shared<::account::state::MemoryStorage>(), std::move(log),
                                    std::move(emit));
}

void report_startup_failure(shell::Shell* shell, std::string_view message,
                            const host_app::files::EnvReader& env, const base::LogSink& standard_error) {
  const std::string line = fmt::format("app: cannot start: {}", message);
  if (shell != nullptr) {
    shell->log(line);
  } else if (auto folders = files::Folders::resolve(std::nullopt, env)) {
    if (auto file = host_app::files::LogFile::open_named(folders->log, shell::kFallbackLog); file.ok())
      (*file)->write_line(line);
  } else {
    standard_error(line + "\n");
  }
  standard_error(fmt::format("KIVORA: {}\n", startup_message::text(message)));
}

}  // namespace desktop::app
