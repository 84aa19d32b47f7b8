#pragma once
// Crash reporting for the life of the process: the controller that the
// start-up step creates and starts, the usage-sharing setting switches, and
// every published application state teaches which names to scrub.
//
// Reporting needs a reporting address compiled into the program
// (config::embedded_dsn); without one it never starts: nothing is armed,
// recorded or sent, and a crash record found on disk is deleted unread.
// While on, it owns a transport thread "crash-reports", a client whose
// before-send step adds the os context and scrubs every event, the armed
// native crash handler and the panic hook's target. A native crash of an
// earlier run is read from "crash-pending.bin" and reported at switch-on.
//
// Every outcome is a log line beginning "crash reporting: ".
//
// Locks: `set_enabled` holds the switch lock throughout and the active slot
// only to read or swap it; the hook target is a process-wide lock of its own.
// Order: switch, then slot; switch, then hook target. The scrubber sits
// behind a reader-writer lock: `observe` writes, every report reads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/http.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "desktop/crash/report.hpp"
#include "desktop/crash/scrub.hpp"
#include "desktop/crash/sentry.hpp"

namespace desktop::crash {

// The platform's native crash handler as the controller uses it.
struct Native {
  std::function<base::Result<void, std::string_view>(const std::filesystem::path& record, std::string_view version)>
      arm;
  std::function<void()> disarm;
  report::ModuleFor module_for;
  std::function<void()> note_panic;
  std::uint8_t os = record::kOsMacos;
  bool catch_panics = true;  // install the panic hook and point it at the live client

  // This program's handler (desktop::platform::crash), panics caught.
  static Native platform();
};

struct OsInfo {
  std::string name;
  std::string version;
};

struct Setup {
  std::filesystem::path folder;  // the application folder
  scrub::Scrubber scrubber = scrub::Scrubber::create({});
  std::optional<sentry::Dsn> dsn;  // config::embedded_dsn()
  Native native;
  std::string environment = "testers";
  std::string version = "0.1.2";
  std::function<OsInfo()> os_info;
  std::function<std::unique_ptr<account::http::Http>()> http;
  base::LogSink log;
  bool debug_build = false;
};

// What the panic hook needs of the running client; shared while reporting is
// on.
struct Active {
  std::shared_ptr<sentry::Client> client;
  report::ModuleFor module_for;
  std::function<void()> note_panic;
  std::uint8_t os = record::kOsMacos;
};

// The scrubber shared by the controller and every live client. A thread that
// panics while it changes the scrubber holds the write lock: a report made
// on that thread then is dropped, never sent unscrubbed and never left
// waiting for a lock its own thread holds.
class SharedScrubber {
 public:
  explicit SharedScrubber(scrub::Scrubber scrubber) : scrubber_(std::move(scrubber)) {}

  // Runs `change` under the write lock, this thread marked as the writer.
  void write(const std::function<void(scrub::Scrubber&)>& change);
  // The event scrubbed under the read lock; null (dropped) on the thread
  // that is writing.
  nlohmann::json scrub(nlohmann::json event) const;

 private:
  mutable std::shared_mutex mutex_;
  scrub::Scrubber scrubber_;  // guarded by mutex_
};

// The names a published application state gives the scrubber, with their
// words, in the order they are learned. Only texts are taken.
std::vector<scrub::LearnedName> names_of_state(const nlohmann::json& state);

class CrashReporting {
 public:
  static constexpr std::string_view kOn = "crash reporting: on";
  static constexpr std::string_view kNotConfigured = "crash reporting: off (not configured in this build)";
  static constexpr std::string_view kDebugBuild = "crash reporting: off (a debug build never sends)";
  static constexpr std::string_view kTurnedOff = "crash reporting: off (sharing anonymous usage data turned off)";
  static constexpr std::string_view kUnreadable = "crash reporting: a crash record could not be read; deleted";
  static constexpr std::string_view kTooOld = "crash reporting: a crash record older than 30 days was deleted";
  static constexpr std::string_view kReporting =
      "crash reporting: the last run ended in a native crash; reporting it";
  static constexpr std::chrono::seconds kMaxRecordAge{30 * 24 * 3600};

  // Switched off; nothing is started or logged.
  static std::unique_ptr<CrashReporting> create(Setup setup);

  CrashReporting(const CrashReporting&) = delete;
  CrashReporting& operator=(const CrashReporting&) = delete;
  ~CrashReporting();

  // Once, at start-up, with the saved usage-sharing setting.
  void start(bool sharing);
  // On or off; on needs a reporting address and a build that is not a debug
  // build. On while on and off while off change nothing (off still deletes a
  // pending record).
  void set_enabled(bool on);
  // Learns the names of a published state (a JSON value), on or off.
  void observe(const nlohmann::json& state);
  // Removes crash-pending.bin from the folder; a missing file is no error.
  void delete_pending();

 private:
  explicit CrashReporting(Setup setup);

  void switch_off();
  void switch_on();
  void report_pending(const std::shared_ptr<sentry::Client>& client);
  void log(std::string_view line) const;

  Setup setup_;  // its scrubber moved into scrubber_
  const std::shared_ptr<SharedScrubber> scrubber_;
  std::mutex switch_mutex_;
  std::mutex slot_mutex_;
  std::shared_ptr<Active> active_;  // guarded by slot_mutex_
};

// Installs the panic hook, once per process: each panic (SW_CHECK,
// base::panic, an uncaught exception) is reported through the hook target,
// if there is one, before the hook it replaced runs.
void install_panic_hook();

// Points the hook at a running client, or at none.
void set_hook_target(std::shared_ptr<Active> active);

}  // namespace desktop::crash
