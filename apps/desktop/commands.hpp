#pragma once
// The page's commands behind the bridge: exact, case-sensitive names, each
// with its arguments decoded in order (the first that is missing or of
// another type rejects the call, and nothing runs), and one answer. Most
// run on the main thread and answer at once; the cable and repair
// commands and the updater's install and check run on the blocking pool
// and answer later on the main thread. No command ends the process; a
// command that fails answers false, a word or nothing, with a "ui: " log
// line where one helps.
//
// What the commands reach beyond the application (the desktop's
// notifications, the opener, the executable's path, the computer's facts,
// the elevated helper run) comes in `Hooks`, so the whole table runs in
// tests without a display; the window and the clipboard are the frame's.
//
// Threads: `dispatch` on the main thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/app.hpp"
#include "desktop/app_info.hpp"
#include "desktop/bridge.hpp"
#include "desktop/pool.hpp"
#include "desktop/repair.hpp"

namespace desktop::commands {

inline constexpr std::size_t kMaxClipboardBytes = 1'048'576;
inline constexpr std::size_t kMaxEmailBytes = 508;
inline constexpr std::size_t kMaxPasswordBytes = 4096;
inline constexpr std::size_t kMaxCodeBytes = 200;
inline constexpr std::string_view kHelperName = "sidewell-setup.exe";
inline constexpr std::string_view kDisplaySettings = "x-apple.systempreferences:com.apple.Displays-Settings.extension";
inline constexpr std::string_view kNetworkSettings = "x-apple.systempreferences:com.apple.Network-Settings.extension";
// Whom `account_test_approve` approves for, in the in-process fake.
inline constexpr std::string_view kTestDeviceAccount = "test-device@kivora.example";

// How an elevated helper run ended.
struct Exited {
  int code = 0;
};
struct Declined {};
struct NotStarted {
  std::string reason;
};
using RunReport = std::variant<Exited, Declined, NotStarted>;

// The run step of this platform: there is no setup helper, so nothing is
// started.
RunReport run_elevated(const std::filesystem::path& helper, const std::string& command_line);

struct Hooks {
  // Shows a desktop notification; never blocks (none: the call is logged
  // as failed).
  std::function<void(std::string title, std::string body)> notify;
  // Opens a link, folder or settings address and waits; called on a
  // "shell-open" thread (none: platform::mac::open).
  std::function<base::Result<void, std::string>(std::string_view target)> open;
  // The running executable's path (none: the process's own).
  std::function<base::Result<std::filesystem::path, std::string>()> executable;
  // The computer's facts, worked out once (none: platform::mac::os_info).
  std::function<app_info::OsInfo()> os_info;
  // The elevated run of the setup helper (none: run_elevated).
  std::function<RunReport(const std::filesystem::path& helper, const std::string& command_line)> run;
  // The monotonic clock the window's forward limit reads (none: steady_clock).
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Opens links, folders and settings addresses one after another on a
// thread "shell-open", which runs while any waits: a hanging opener holds
// up only the opens behind it, never the event loop, and threads cannot
// pile up. At most kMaxWaiting wait; a further one is refused with the
// usual failure line. The destructor lets those waiting be opened, then
// joins the thread.
class Opener {
 public:
  static constexpr std::size_t kMaxWaiting = 8;
  Opener() = default;
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;
  ~Opener();

  // A failure is logged "ui: cannot open {label}: …"; returns at once.
  void open(app::App& app, std::shared_ptr<const Hooks> hooks, std::string target, std::string label);

 private:
  struct Job {
    std::weak_ptr<app::App> app;
    std::shared_ptr<const Hooks> hooks;
    std::string target, label;
  };
  void serve();

  std::mutex mutex_;
  std::deque<Job> waiting_;  // guarded by mutex_
  bool serving_ = false;     // guarded by mutex_; whether the thread takes jobs still
  std::thread thread_;       // guarded by mutex_
};

class Commands final : public bridge::Dispatcher {
 public:
  Commands(app::App& app, pool::Pool& pool, Hooks hooks = {});
  void dispatch(bridge::Call call, bridge::Reply reply) override;

  // Every command's name, in the page's order.
  static std::vector<std::string_view> names();

  app::App& app() { return app_; }
  pool::Pool& pool() { return pool_; }
  const std::shared_ptr<const Hooks>& hooks() const { return hooks_; }
  // Opens `target` in the background (see Opener).
  void open_in_background(std::string target, std::string label);

  class Call;

 private:
  app::App& app_;
  pool::Pool& pool_;
  std::shared_ptr<const Hooks> hooks_;  // every default filled in
  Opener opener_;
};

// The bodies of the cable and repair commands, which block (the pool's).
repair::RepairOutcome run_repair(app::App& app, const Hooks& hooks);
repair::RepairOutcome run_cable(app::App& app, const Hooks& hooks, const std::string& id, bool unbind);


}  // namespace desktop::commands
