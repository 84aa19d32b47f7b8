#pragma once
// The updater as this application has it: no key, no download, no
// installer. It reports itself off, and once at start judges whether an
// update an installer began took effect: the installer's marker
// "update-started.ini" is read and deleted, the outcome logged, a finished
// update recorded for usage analytics, and the outcome shown to the page as
// the view. The page asks for the view; no event carries it.
//
// Threads: `start` on the main thread during setup; `view` from any thread;
// `active_sessions` and `install` wherever their caller runs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/log.hpp"
#include "base/result.hpp"
#include "usage_analytics/event.hpp"

namespace desktop::updater {

inline constexpr std::string_view kMarkerName = "update-started.ini";

enum class Off : std::uint8_t { DebugBuild, NoKey, NoPlatform };
// "debugBuild", "noKey", "noPlatform".
std::string_view json_word(Off reason);

struct OffView {
  Off reason = Off::NoKey;
  bool operator==(const OffView&) const = default;
};
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Checking {
  bool operator==(const Checking&) const = default;
};
struct Ready {
  std::string version;
  std::string notes;
  bool operator==(const Ready&) const = default;
};
struct Updated {
  std::string version;
  bool operator==(const Updated&) const = default;
};
struct NotInstalled {
  std::string version;
  std::string log;  // the installer's log file
  bool operator==(const NotInstalled&) const = default;
};
using View = std::variant<OffView, Idle, Checking, Ready, Updated, NotInstalled>;

// Compact JSON, keys in order: {"state":"off","reason":"noKey"}, ...
std::string json_text(const View& view);
// For log lines: `Off { reason: NoKey }`, `Updated { version: "0.1.2" }`.
std::string log_form(const View& view);

// Why an install did not start.
enum class InstallFailure : std::uint8_t { NothingReady, Declined, NoInstaller };

class Updater {
 public:
  explicit Updater(View view) : view_(std::move(view)) {}
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;
  View view() const;
  // The install step: there is no installer here, so it fails at once.
  base::Result<void, InstallFailure> install() const { return base::Err{InstallFailure::NoInstaller}; }

 private:
  mutable std::mutex mutex_;
  View view_;  // guarded by mutex_; set once
};

// What `start` reaches: the log, and usage analytics' record (none when
// usage analytics is not there).
struct StartHooks {
  base::LogSink log;
  std::function<void(const usage_analytics::Event&)> record;
};

// Judges the marker in `app_dir` against `running` and deletes it; the
// updater with its view. Logs "update: from … to …: …" for an outcome and
// "update: off (NoKey)" always.
std::shared_ptr<Updater> start(const std::filesystem::path& app_dir, std::string_view running,
                               const StartHooks& hooks);

// The tray's Update action: there is never an update ready, so it does not
// hand over and the window is shown.
inline bool tray_update() { return false; }

// The sessions that an install would interrupt in the last state's JSON
// text: 0 only without a text; a text that cannot be read so counts 1.
int active_sessions(const std::optional<std::string>& state);

}  // namespace desktop::updater
