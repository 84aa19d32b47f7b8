#pragma once
// The crash reports' own transport: envelopes are posted one at a time by
// the thread "crash-reports" through the application's HTTP client, to the
// envelope endpoint of the reporting address.
//
// What leaves the computer is limited: at most 5 envelopes per transport
// (the 6th and later are dropped silently), at most 10 posts a day, counted
// before each post in "crash-reports-today.txt" in the application folder,
// and nothing more from this transport once the service answers 429.
// Nothing is retried. In a build without a reporting address no transport
// is ever started.
//
// Threads: `send_envelope`, `flush`, `shutdown` and `stop` from any thread;
// the worker posts. All of `State` is guarded by `Shared::mutex`, and every
// change of it wakes every waiter on `Shared::changed` (the worker waiting
// for work, flushers waiting for the worker). The worker releases the lock
// for the daily-limit file and the network, so queuing and flushing never
// wait for a post, and writes each log line before it records the outcome,
// so a flush that returns finds the line written. The worker thread is
// detached: it owns a share of `Shared`, the client and the log sink, and
// ends at its next look at the queue after `stop`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/http.hpp"
#include "base/log.hpp"
#include "desktop/crash/sentry.hpp"

namespace desktop::crash::transport {

inline constexpr std::string_view kDayCountFile = "crash-reports-today.txt";
// The most of the day-count file read back; a bigger file, or anything but a
// regular file, counts as no posts.
inline constexpr std::size_t kMaxDayCountFileBytes = 4096;
inline constexpr std::uint64_t kMaxEnvelopes = 5;
inline constexpr std::uint64_t kMaxPostsPerDay = 10;
inline constexpr std::string_view kThreadName = "crash-reports";

// Whole days since 1970-01-01 UTC; 0 before 1970.
std::uint64_t day_number(std::chrono::system_clock::time_point now);

// The posts the day-count file's text says were made on `today`: its first
// two pieces (split at white space) are the day and the count, each an
// unsigned decimal number that may begin with one "+". Anything else, a
// text that is not UTF-8, or another day gives 0; further pieces are
// ignored.
std::uint64_t posts_today(std::string_view file_text, std::uint64_t today);

// The day-count file "DAY COUNT\n" and today's day number.
struct DailyLimit {
  std::filesystem::path path;
  std::function<std::uint64_t()> today;

  // Today from the system clock.
  static DailyLimit system(std::filesystem::path path);
};

struct State {
  std::deque<std::string> queue;  // serialized envelopes, oldest first
  std::uint64_t accepted = 0;     // ever queued by this transport
  bool busy = false;              // the worker holds an envelope whose outcome is not recorded
  bool stopped = false;           // nothing more is queued or posted; the worker ends
  bool refused = false;           // the service answered 429: nothing more is queued
};

struct Shared {
  std::mutex mutex;
  std::condition_variable changed;  // of mutex: any change of `state`
  State state;                      // guarded by mutex
};

// Armed while the worker holds an envelope: if the worker unwinds before it
// records the outcome, the transport is stopped (busy cleared, queue
// emptied, everyone woken), so no flush waits for a worker that is gone.
class PostGuard {
 public:
  explicit PostGuard(Shared& shared) : shared_(&shared) {}
  PostGuard(const PostGuard&) = delete;
  PostGuard& operator=(const PostGuard&) = delete;
  ~PostGuard();

  void disarm() { shared_ = nullptr; }

 private:
  Shared* shared_;  // null once disarmed
};

// The worker thread's state and loop.
class Worker {
 public:
  Worker(DailyLimit limit, std::shared_ptr<Shared> shared, const sentry::Dsn& dsn, std::string user_agent,
         std::unique_ptr<::account::http::Http> http, base::LogSink log);

  // Posts envelopes until the transport stops.
  void run();

 private:
  void handle(std::string envelope);
  void record(const std::function<void(State&)>& outcome);

  DailyLimit limit_;
  std::shared_ptr<Shared> shared_;
  std::string url_;  // the envelope endpoint
  sentry::Dsn dsn_;  // for the authentication header
  std::string user_agent_;
  std::unique_ptr<::account::http::Http> http_;
  base::LogSink log_;
  bool limit_logged_ = false;  // the daily-limit line, once per worker
};

// Runs `body` on a new detached thread; the system's error text when no
// thread could be started (the body is then dropped without running).
using StartThread = std::function<std::optional<std::string>(std::function<void()> body)>;

// The system's threads (std::thread).
std::optional<std::string> start_detached(std::function<void()> body);

class HttpTransport final : public sentry::Transport {
 public:
  // Starts the worker thread; when it cannot start, logs why and returns a
  // stopped transport, which drops everything.
  static std::shared_ptr<HttpTransport> start(const sentry::Dsn& dsn, std::string user_agent,
                                              std::unique_ptr<::account::http::Http> http, base::LogSink log,
                                              DailyLimit limit, const StartThread& start_thread = start_detached);

  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;
  ~HttpTransport() override { stop(); }

  // Drops envelopes without an event, and everything once stopped, refused
  // or after the fifth.
  void send_envelope(sentry::Envelope envelope) override;
  bool flush(std::chrono::milliseconds timeout) override;
  bool shutdown(std::chrono::milliseconds timeout) override;
  // Stops at once: the queue is emptied; a post in flight completes and its
  // outcome is logged.
  void stop();

 private:
  explicit HttpTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace desktop::crash::transport
