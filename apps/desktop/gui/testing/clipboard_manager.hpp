#pragma once
// A clipboard manager for the GUI tests, as a desktop session runs one: it
// owns the X selection CLIPBOARD_MANAGER and, when a program asks it to
// keep its clipboard (SAVE_TARGETS, as gtk_clipboard_store does), copies
// the clipboard's text and serves it from then on, after that program has
// gone. Text only (UTF8_STRING and STRING), on a thread and display
// connection of its own.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace desktop::gui::testing {

class ClipboardManager {
 public:
  ClipboardManager();
  ClipboardManager(const ClipboardManager&) = delete;
  ClipboardManager& operator=(const ClipboardManager&) = delete;
  ~ClipboardManager();

  // Whether it owns CLIPBOARD_MANAGER (waits until it knows).
  bool ready();
  // The text it keeps, once a program handed it over.
  std::optional<std::string> kept();

 private:
  void serve();

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> ready_;        // guarded by mutex_
  std::optional<std::string> kept_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace desktop::gui::testing
