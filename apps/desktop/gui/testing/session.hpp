#pragma once
// What the GUI tests stand on: a recording dispatcher behind the bridge, a
// test page that reports what it receives, work run on the main thread from
// the test's own thread, scripts evaluated in the page, and child programs
// (the application, xdotool, trayer) started and waited for.
//
// The event loop runs on the test's main thread; each test drives it from a
// thread of its own and waits for what the code reports, within deadlines
// that only a broken build reaches.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/bridge.hpp"
#include "desktop/gui/application.hpp"
#include "desktop/gui/framework.hpp"
#include "desktop/gui/page.hpp"
#include "desktop/pool.hpp"

namespace desktop::gui::testing {

inline constexpr std::chrono::seconds kDeadline{30};

struct Recorded {
  std::string cmd;
  nlohmann::json args;
};

// Records every call. Answers: "echo" its arguments; "slow" its arguments
// from the blocking pool; "loaded", "seen" and "ready" null; "throw"
// throws; every other command is refused as unknown.
class RecordingDispatcher final : public bridge::Dispatcher {
 public:
  explicit RecordingDispatcher(pool::Pool* pool = nullptr) : pool_(pool) {}
  void dispatch(bridge::Call call, bridge::Reply reply) override;

  // Waits until `count` calls named `cmd` arrived; false at the deadline.
  bool wait_for(const std::string& cmd, std::size_t count, std::chrono::steady_clock::duration timeout = kDeadline);
  std::vector<Recorded> calls(const std::string& cmd) const;

  // Every dispatcher made for an application, for the test to reach.
  static std::function<std::unique_ptr<bridge::Dispatcher>(app::App&, pool::Pool&, const commands::Hooks&)> factory(
      std::shared_ptr<RecordingDispatcher*> made);

 private:
  pool::Pool* pool_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Recorded> calls_;  // guarded by mutex_
};

// A page that calls "loaded" with its address once it runs, calls "seen"
// with every event it receives ({event, payload}), and offers the test
// `window.test.invoke(name, args)` and `window.test.raw(message)`.
std::shared_ptr<const page::Files> test_page();

// Runs `work` on the main thread and waits for it, from another thread.
template <class F>
auto on_main(Framework& framework, F work) -> decltype(work()) {
  using R = decltype(work());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
  auto done = task->get_future();
  framework.post([task] { (*task)(); });
  if (done.wait_for(kDeadline) != std::future_status::ready) std::abort();
  return done.get();
}

// Evaluates the body of an async function in the page and answers its
// result as JSON text, or "error: …" when it threw. From a thread other
// than the main thread.
std::string evaluate(Framework& framework, const std::string& body);

// A child process with its standard output and error captured.
class Child {
 public:
  // `env` entries replace or (with an empty value and `unset`) remove
  // variables of this process's environment.
  Child(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills it if it still runs

  // Waits for the end: the exit code, or 128 + the signal; none at the deadline.
  std::optional<int> wait(std::chrono::steady_clock::duration timeout = kDeadline);
  void signal(int sig);
  // What it wrote so far (complete after wait).
  std::string err();
  std::string out();
  // Waits until its standard error holds `text`.
  bool wait_for_err(const std::string& text, std::chrono::steady_clock::duration timeout = kDeadline);
  int pid() const { return pid_; }

 private:
  void read_pipes();
  int pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;  // guarded by mutex_
  bool closed_ = false;    // guarded by mutex_
  std::thread reader_;
};

// For a benchmark that starts the program: unless it runs there already,
// starts this process again inside a network of its own (`private_network`,
// the project's script) and, without a display, the headless session.
// Returns only when it runs there; otherwise ends the process.
void rerun_in_private_session(int argc, char** argv, const char* private_network);

// Runs a program to its end; its exit code and standard output.
std::pair<int, std::string> run(std::vector<std::string> argv);

// Waits until the file holds a line that ends with `text`.
bool wait_for_line(const std::filesystem::path& file, const std::string& text,
                   std::chrono::steady_clock::duration timeout = kDeadline);
// How many lines of the file end with `text`.
int count_lines(const std::filesystem::path& file, const std::string& text);

// A mapped window and where it is on the screen.
struct Shown {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
};
// The mapped windows `xdotool search` finds with these words ({"--pid",
// "42"}, {"--name", "^KIVORA$"}).
std::vector<Shown> shown_windows(const std::vector<std::string>& search);
// Waits for one of them that `match` takes.
std::optional<Shown> wait_for_shown(const std::vector<std::string>& search,
                                    const std::function<bool(const Shown&)>& match,
                                    std::chrono::steady_clock::duration timeout = kDeadline);
// The tray's icon is a window too, and titled KIVORA as well: no larger
// than this.
inline constexpr int kTrayIconMax = 64;
// Waits for the shown window titled KIVORA (not the tray's icon); its id,
// or "" at the deadline.
std::string shown_window();
// How many pixels of the picture have exactly `colour` ("#RRGGBB"); -1
// when it cannot be read.
long pixels_of(const std::filesystem::path& file, const std::string& colour);

}  // namespace desktop::gui::testing
