#pragma once
// The desktop application's one shared state: its folders, the engine slot,
// the last state published to the page, the tray and its words, the gate
// that holds notifications until the page is ready, and the desktop log.
//
// A desktop log line goes into the engine's log while an engine runs, and
// otherwise into the fallback log "desktop-shell.log" in the log folder,
// opened once, at the first line that needs it; a failed open is not tried
// again and later fallback lines are dropped.
//
// Threads: every operation may be called from any thread, except the tray
// (`set_tray`, `update_tray`), which lives on the main thread. Each field
// that changes has its own mutex and an operation holds one at a time, but
// `update_tray`: the words' lock, then the tray's; and the page gate, which
// hands texts on to the frame (its queue's lock) while it holds its own.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_info.hpp"
#include "desktop/engine.hpp"
#include "desktop/files.hpp"
#include "desktop/sign_in.hpp"
#include "desktop/tray.hpp"
#include "desktop/tray_words.hpp"
#include "desktop/ui_settings.hpp"
#include "desktop/window.hpp"
#include "host_app/files.hpp"

namespace desktop::shell {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr host_app::files::LogNames kFallbackLog{"desktop-shell.log", "desktop-shell.old.log",
                                                        262'144};
inline constexpr std::size_t kHeldNotifications = 16;
inline constexpr std::size_t kPageLineChars = 2000;

// What `page_ready` answers the first time: the held notifications in
// arrival order, and whether the window must come forward.
struct PageOpened {
  std::vector<std::string> held;
  bool show_window = false;

  bool operator==(const PageOpened&) const = default;
};

class Shell {
 public:
  Shell(files::Folders folders, ui_settings::UiSettings settings, std::optional<sign_in::StartAtSignIn> sign_in,
        bool demo, Instant started);
  // With the default settings and no start-at-sign-in switch.
  Shell(files::Folders folders, bool demo, Instant started);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const files::Folders& folders() const { return folders_; }
  Instant started() const { return started_; }
  bool demo() const { return demo_; }
  engine::EngineSlot& engine() { return engine_; }

  // One line of the desktop log; the caller writes the area prefix.
  void log(std::string_view line);
  // A line the page sent: one line, its first 2000 characters, as "ui: …".
  void log_from_page(std::string_view text);

  // The start-at-sign-in switch; none only in tests that make no switch.
  const std::optional<sign_in::StartAtSignIn>& start_at_sign_in() const { return sign_in_; }

  ui_settings::UiSettings ui_settings() const;
  // A language outside the page's answers false with nothing written;
  // otherwise writes "desktop-app.ini" and keeps the settings when written
  // (a failure is logged "ui: cannot save desktop-app.ini: …").
  bool save_ui_settings(const ui_settings::UiSettings& settings);

  // The computer's facts, worked out by `compute` at the first call and kept.
  const app_info::OsInfo& os(const std::function<app_info::OsInfo()>& compute);

  std::optional<std::string> state() const;
  void set_state(std::string json);

  // While the page is not ready: whether the latest state asks for the
  // window (a pairing code or an orientation question). Later, nothing.
  void note_state_for_page(bool wants_window);
  // Sends a notification to the page, or holds it while the page is not
  // ready (the 17th pushes the oldest out). `send` runs under the page lock,
  // so that opening and closing the gate never reorder what was sent: it
  // may only hand the text on (the frame's emit), never block.
  void notification_for_page(std::string json, const std::function<void(std::string json)>& send);
  // Opens the gate: the first call since the page (re)loaded answers the
  // held notifications and the window flag, every later one nothing.
  // `answer` gets them under the page lock, before any later notification
  // can be sent, so the held ones reach the page first; like `send` it may
  // only hand them on.
  PageOpened page_ready(const std::function<void(const PageOpened&)>& answer = nullptr);
  // The page goes away (a reload, or its web process ended): notifications
  // are held again until it is ready once more.
  void close_page_gate();

  tray_words::TrayWords tray_words() const;
  // Cleans the words against those shown, shows them on the tray and keeps
  // them; when the tray refuses them, logs it and keeps the old words.
  void update_tray(const tray_words::TrayWords& sent);
  void set_tray(std::optional<tray::Tray> tray);

  // When a pairing code may bring the window forward again.
  window::ForwardLimit& forward_limit() { return forward_; }

  // Sets the quitting flag; true only for the call that set it.
  bool begin_quitting() { return !quitting_.exchange(true); }
  bool quitting() const { return quitting_.load(); }

 private:
  struct PageGate {
    std::deque<std::string> held;
    bool ready = false;
    bool show_when_ready = false;
  };
  void log_without_engine(std::string_view line);

  const files::Folders folders_;
  const std::optional<sign_in::StartAtSignIn> sign_in_;
  const Instant started_;
  const bool demo_;

  mutable std::mutex settings_mutex_;
  ui_settings::UiSettings settings_;  // guarded by settings_mutex_

  std::once_flag os_once_;
  app_info::OsInfo os_;  // set once, under os_once_
  engine::EngineSlot engine_;

  std::once_flag fallback_once_;
  std::shared_ptr<host_app::files::LogFile> fallback_;  // set at most once, under fallback_once_

  mutable std::mutex state_mutex_;
  std::optional<std::string> state_;  // guarded by state_mutex_

  std::mutex page_mutex_;
  PageGate page_;  // guarded by page_mutex_

  mutable std::mutex words_mutex_;
  tray_words::TrayWords words_;  // guarded by words_mutex_

  std::mutex tray_mutex_;
  std::optional<tray::Tray> tray_;  // guarded by tray_mutex_

  window::ForwardLimit forward_;

  std::atomic<bool> quitting_{false};
};

}  // namespace desktop::shell
