#include "desktop/shell.hpp"

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "desktop/text.hpp"

namespace desktop::shell {

Shell::Shell(files::Folders folders, ui_settings::UiSettings settings,
             std::optional<sign_in::StartAtSignIn> sign_in, bool demo, Instant started)
    : folders_(std::move(folders)),
      sign_in_(std::move(sign_in)),
      started_(started),
      demo_(demo),
      settings_(std::move(settings)) {}

Shell::Shell(files::Folders folders, bool demo, Instant started)
    : Shell(std::move(folders), ui_settings::UiSettings{}, std::nullopt, demo, started) {}

ui_settings::UiSettings Shell::ui_settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

bool Shell::save_ui_settings(const ui_settings::UiSettings& settings) {
  if (!ui_settings::is_language(settings.language)) return false;
  // Written outside the lock: saves come one at a time from the page.
  const std::string text = settings.text();
  // A folder that could not be flushed still holds the new file: the choice
  // stands and is acted on.
  const auto not_flushed = [this](std::string_view line) { log(fmt::format("ui: {}", line)); };
  if (auto written =
          files::write_replacing(folders_.app / ui_settings::kFileName, base::as_bytes(text), not_flushed);
      !written.ok()) {
    log(fmt::format("ui: cannot save {}: {}", ui_settings::kFileName, written.error().text));
    return false;
  }
  std::lock_guard lock(settings_mutex_);
  settings_ = settings;
  return true;
}

const app_info::OsInfo& Shell::os(const std::function<app_info::OsInfo()>& compute) {
  std::call_once(os_once_, [&] { os_ = compute(); });
  return os_;
}

void Shell::log(std::string_view line) {
  if (engine_.log_line(line)) return;
  log_without_engine(line);
}

void Shell::log_without_engine(std::string_view line) {
  std::call_once(fallback_once_, [&] {
    auto file = host_app::files::LogFile::open_named(folders_.log, kFallbackLog);
    if (file.ok()) fallback_ = std::move(file).value();
  });
  if (fallback_) fallback_->write_line(line);
}

void Shell::log_from_page(std::string_view text) {
  const std::string line = text::one_line(text);
  log(fmt::format("ui: {}", text::first_chars(line, kPageLineChars)));
}

std::optional<std::string> Shell::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void Shell::set_state(std::string json) {
  std::lock_guard lock(state_mutex_);
  state_ = std::move(json);
}

void Shell::note_state_for_page(bool wants_window) {
  std::lock_guard lock(page_mutex_);
  if (!page_.ready) page_.show_when_ready = wants_window;
}

void Shell::notification_for_page(std::string json, const std::function<void(std::string json)>& send) {
  std::lock_guard lock(page_mutex_);
  if (page_.ready) return send(std::move(json));
  if (page_.held.size() == kHeldNotifications) page_.held.pop_front();
  page_.held.push_back(std::move(json));
}

PageOpened Shell::page_ready(const std::function<void(const PageOpened&)>& answer) {
  std::lock_guard lock(page_mutex_);
  if (page_.ready) {
    if (answer) answer(PageOpened{});
    return {};
  }
  PageOpened opened{{page_.held.begin(), page_.held.end()}, page_.show_when_ready};
  page_.held.clear();
  page_.show_when_ready = false;
  if (answer) answer(opened);
  page_.ready = true;
  return opened;
}

void Shell::close_page_gate() {
  std::lock_guard lock(page_mutex_);
  page_.ready = false;
  page_.show_when_ready = false;
}

tray_words::TrayWords Shell::tray_words() const {
  std::lock_guard lock(words_mutex_);
  return words_;
}

void Shell::update_tray(const tray_words::TrayWords& sent) {
  std::unique_lock words(words_mutex_);
  tray_words::TrayWords cleaned = tray_words::TrayWords::sanitized(sent, words_);
  std::unique_lock tray(tray_mutex_);
  if (tray_) {
    auto shown = tray_->show(cleaned);
    if (!shown.ok()) {
      words.unlock();
      log(fmt::format("ui: cannot update the tray: {}", shown.error()));
      return;
    }
  }
  tray.unlock();
  words_ = std::move(cleaned);
}

void Shell::set_tray(std::optional<tray::Tray> tray) {
  std::optional<tray::Tray> old;
  {
    std::lock_guard lock(tray_mutex_);
    old = std::exchange(tray_, std::move(tray));
  }
}

}  // namespace desktop::shell
