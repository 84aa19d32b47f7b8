#pragma once
// Desktop notifications through the session's notification server
// (libnotify over D-Bus), shown on a thread of their own ("notify") in the
// order asked, since the server's answer can keep a caller waiting. The
// body is escaped: servers read it as markup and it carries device names;
// the summary is plain text to them and goes as it is.
//
// At most kMaxWaiting notifications wait their turn: a newer one pushes the
// oldest waiting one out, with one log line. Titles are cut to
// kMaxTitleChars and bodies to kMaxBodyChars characters.
//
// Threads: `show` from any thread; never blocks.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/result.hpp"

namespace desktop::gui {

class Notifier {
 public:
  static constexpr std::size_t kMaxWaiting = 32;
  static constexpr std::size_t kMaxTitleChars = 200;
  static constexpr std::size_t kMaxBodyChars = 1000;

  // Shows one notification and waits for the server's answer: nothing, or
  // why it was not shown. Called on the thread "notify" only.
  using Show = std::function<base::Result<void, std::string>(const std::string& title, const std::string& body)>;

  // `log` gets "ui: cannot show a notification: …" for each failure and
  // each one dropped. `show` none: the session's notification server, as
  // `app_name`.
  Notifier(std::string app_name, base::LogSink log, Show show = nullptr);
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  // Shows what was asked before, then ends the thread.
  ~Notifier();

  void show(std::string title, std::string body);

 private:
  void serve();

  const std::string app_name_;
  const base::LogSink log_;
  const Show show_;
  std::mutex mutex_;
  std::condition_variable wake_;                            // of mutex_
  std::deque<std::pair<std::string, std::string>> queue_;   // guarded by mutex_
  bool stopping_ = false;                                   // guarded by mutex_
  std::thread thread_;
};

}  // namespace desktop::gui
