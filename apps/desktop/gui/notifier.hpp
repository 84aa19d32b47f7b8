#pragma once
// Desktop notifications through the session's notification server
// (libnotify over D-Bus), shown on a thread of their own ("notify") in the
// order asked, since the server's answer can keep a caller waiting. The
// body is escaped: servers read it as markup and it carries device names;
// the summary is plain text to them and goes as it is.
//
// Threads: `show` from any thread; never blocks.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/log.hpp"

namespace desktop::gui {

class Notifier {
 public:
  // `log` gets "ui: cannot show a notification: …" for each failure.
  Notifier(std::string app_name, base::LogSink log);
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  // Shows what was asked before, then ends the thread.
  ~Notifier();

  void show(std::string title, std::string body);

 private:
  void serve();

  const std::string app_name_;
  const base::LogSink log_;
  std::mutex mutex_;
  std::condition_variable wake_;                            // of mutex_
  std::deque<std::pair<std::string, std::string>> queue_;   // guarded by mutex_
  bool stopping_ = false;                                   // guarded by mutex_
  std::thread thread_;
};

}  // namespace desktop::gui
