#pragma once
// Anonymous usage analytics of the desktop application. While the user
// shares usage data, events are queued in "usage-queue.jsonl" in the
// application folder, and the thread "usage" uploads them in batches of at
// most 50 (at most 10 a pass) to the analytics service, backing off after
// failures: 15 minutes doubling to 4 hours. Without analytics settings
// nothing is ever queued or sent; with sharing off the queue and its file
// are empty.
//
// Events: "app_opened" (the first start of each UTC day, recorded by the
// sender thread), whatever `record` is given (the updater's
// "update_installed"), and the pairing and streaming events that
// usage_events::SessionWatcher derives from each state given to `on_state`.
//
// Threads: `record`, `on_state` and `set_enabled` from any thread; `prime`,
// `opened`, `run` and `send_due` from the sender thread. All changing state
// is in `Inner` under `mutex_`, with `wake_` its condition variable; the lock
// is held while an event is queued and the queue file rewritten, never while
// the identifier or state files are read or written, nor during the upload.
// Log lines are written after the lock is released.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/http.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "desktop/usage_events.hpp"
#include "usage_analytics/event.hpp"
#include "usage_analytics/queue.hpp"
#include "usage_analytics/settings.hpp"
#include "usage_analytics/usage_id.hpp"

namespace desktop::usage {

inline constexpr std::string_view kQueueFile = "usage-queue.jsonl";
inline constexpr std::string_view kIdFile = "usage-id";
inline constexpr std::string_view kStateFile = "usage-state.ini";
inline constexpr std::string_view kInstallerMarker = "usage-off";
// The most read back of the queue file (500 small records take far less)
// and of the state and identifier files; a bigger file is not ours and
// reads as missing, as does anything but a regular file.
inline constexpr std::size_t kMaxQueueFileBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxSmallFileBytes = 4096;
// The application's version as the events carry it.
inline constexpr std::string_view kAppVersion = "0.1.2";

inline constexpr std::size_t kBatchEvents = 50;
inline constexpr std::size_t kBatchesPerPass = 10;
// This many queued events make an upload due at once and wake the sender.
inline constexpr std::size_t kWakeEvents = 20;
inline constexpr std::uint64_t kIntervalMs = 900'000;        // 15 minutes
inline constexpr std::uint64_t kMaxBackoffMs = 14'400'000;   // 4 hours
inline constexpr std::uint64_t kMinWaitMs = 1'000;

using RandomBytes = std::array<std::uint8_t, 16>;

struct Places {
  std::filesystem::path app_folder;
  // A folder shared with the installer of the Windows edition; the macOS
  // application has none.
  std::optional<std::filesystem::path> installer_folder;
};

// What the service takes from the desktop. Every operation may be called
// from any of the service's threads, with or without its lock held.
struct Platform {
  std::function<usage_analytics::Common()> facts;
  // Today's UTC date as "YYYY-MM-DD".
  std::function<std::string()> today;
  // 16 random bytes, or none when the source fails.
  std::function<std::optional<RandomBytes>()> random;
  // Milliseconds since 1970-01-01 00:00 UTC.
  std::function<std::uint64_t()> now;
  base::LogSink log;

  // The desktop's: facts from `os_name` (the operating-system name of the
  // application facts), asked the first time they are needed; the UTC
  // calendar; the system's random source (one request, none on failure);
  // the system clock (0 before 1970).
  static Platform system(std::function<std::string()> os_name, base::LogSink log);
};

// The desktop's facts: version kAppVersion, the operating-system version
// from `os_name` without a leading "macOS ", computer and macOS set, release
// from the build's release-channel flag.
usage_analytics::Common desktop_facts(std::string_view os_name);

// What "usage-state.ini" says of today's opening.
enum class Opening : std::uint8_t {
  RecordedToday,  // its "opened=" date is today: nothing to record
  First,          // no valid "opened=" date: never opened before
  NotFirst,       // opened on another day
};
// The first trimmed line "opened=DATE" with a valid DATE decides.
Opening read_opening(std::string_view state_file, std::string_view today);

// The wait after an attempt: 0 with 20 or more queued and no failure, else
// 15 minutes, doubling with each failure in a row up to 4 hours.
std::uint64_t backoff_ms(std::uint32_t failures, std::size_t queued);

class Usage {
 public:
  // Loads the queue file when sharing is on (a missing or unreadable file is
  // an empty queue); with sharing off removes it.
  static std::shared_ptr<Usage> create(std::optional<usage_analytics::AnalyticsSettings> settings,
                                       bool enabled, Places places, Platform platform);

  Usage(const Usage&) = delete;
  Usage& operator=(const Usage&) = delete;

  // Queues an event (dropped without settings or with sharing off).
  void record(const usage_analytics::Event& event);
  // Feeds an application state (its JSON value) to the watcher, which runs
  // even while sharing is off, and queues the events it gives.
  void on_state(const nlohmann::json& state);
  // The user's sharing choice. Turning it off clears the queue and removes
  // its file; turning it on again starts from an empty queue.
  void set_enabled(bool enabled);

  // The sender thread's steps, in order: fill the common facts, record the
  // day's opening, then upload for ever. `send_due` is one pass of uploads.
  void prime();
  void opened();
  [[noreturn]] void run(::account::http::Http& http);
  void send_due(::account::http::Http& http);

  bool configured() const { return settings_.has_value(); }
  bool enabled() const;
  std::vector<usage_analytics::QueuedEvent> queued() const;
  std::uint32_t failures() const;
  // How long `run` would wait now; none when an upload is due.
  std::optional<std::chrono::milliseconds> next_wait() const;

 private:
  struct Inner {
    std::optional<std::uint64_t> last_attempt_ms;
    std::uint32_t failures = 0;
    usage_events::SessionWatcher watcher;
    usage_analytics::Queue queue;
    std::uint64_t generation = 0;  // raised each time sharing goes off
    bool enabled = false;
  };
  using Lines = std::vector<std::string>;

  Usage(std::optional<usage_analytics::AnalyticsSettings> settings, bool enabled, Places places,
        Platform platform);

  // With the lock held; log lines go to `later`.
  void push(const usage_analytics::Event& event, Lines& later);
  void save(Lines& later);
  void remove_queue_file(Lines& later);
  bool due(std::uint64_t now_ms) const;
  std::uint64_t wait_ms(std::uint64_t now_ms) const;

  void set_installer_switch(bool on);
  // Writes one of the service's files, a folder it could not flush logged.
  base::Result<void, base::IoError> write(const std::filesystem::path& path, std::string_view contents,
                                          Lines& later) const;
  std::optional<usage_analytics::UsageId> usage_id();
  const usage_analytics::Common& common();
  void log(const Lines& lines) const;

  std::filesystem::path app_file(std::string_view name) const { return places_.app_folder / name; }

  const std::optional<usage_analytics::AnalyticsSettings> settings_;
  const Places places_;
  const Platform platform_;

  std::once_flag common_once_;
  usage_analytics::Common common_;  // set once, under common_once_

  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the sender waits here; of mutex_
  Inner inner_;                   // guarded by mutex_

  friend void start_sender(std::shared_ptr<Usage> usage, std::unique_ptr<::account::http::Http> http);
};

// Starts the thread "usage" (prime, opened, then run for the rest of the
// process's life; it is not joined), owning a share of the service and the
// client. Without settings logs that nothing is sent and starts nothing.
void start_sender(std::shared_ptr<Usage> usage, std::unique_ptr<::account::http::Http> http);

}  // namespace desktop::usage
