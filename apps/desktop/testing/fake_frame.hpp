#pragma once
// A window framework for the application's tests: it records what the
// application asks of it (window, policy, events, exit requests), keeps
// posted work until the test runs it as the main loop would, and hands out
// a recording tray. emit, post and exit may come from any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/frame.hpp"
#include "desktop/testing/recording_tray.hpp"

namespace desktop::testing {

class FakeFrame final : public frame::Frame {
 public:
  struct Event {
    std::string name;
    std::optional<std::string> payload;
    bool operator==(const Event&) const = default;
  };

  void emit(std::string_view event, std::optional<std::string> json_text) override;
  void post(std::function<void()> work) override;
  void exit(int code) override;

  base::Result<void, std::string> create_window(const frame::WindowSpec& spec) override;
  bool has_window() const override { return window_.has_value(); }
  bool window_visible() const override { return visible_; }
  void unminimize_window() override { note("unminimize"); }
  void show_window() override;
  void focus_window() override { note("focus"); }
  void hide_window() override;
  void set_activation_policy(frame::ActivationPolicy policy) override;
  base::Result<std::unique_ptr<tray::TrayBackend>, std::string> new_tray() override;
  base::Result<void, std::string> copy_text(std::string_view text) override;

  // Runs the work posted so far, as the main loop would; how much ran.
  std::size_t run_posted();
  // Wait for an exit request, for `count` events named `name`, or for
  // posted work; false after `timeout`.
  bool wait_for_exit(std::chrono::steady_clock::duration timeout = std::chrono::seconds(20));
  bool wait_for_events(std::string_view name, std::size_t count,
                       std::chrono::steady_clock::duration timeout = std::chrono::seconds(20));
  bool wait_for_posted(std::chrono::steady_clock::duration timeout = std::chrono::seconds(20));

  std::vector<Event> events() const;
  std::vector<int> exits() const;
  std::vector<std::string> calls() const;  // main-thread calls, in order

  // Set by a test: runs as the window is shown, for what comes meanwhile.
  std::function<void()> on_show;
  // Set by a test: the framework refuses these.
  std::optional<std::string> refuse_window;
  std::optional<std::string> refuse_tray;

  TrayRecord tray;
  std::optional<frame::WindowSpec> window_;
  bool visible_ = false;
  std::optional<frame::ActivationPolicy> policy;
  std::string clipboard;


 private:
  void note(std::string call);
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // of mutex_
  std::vector<Event> events_;
  std::vector<int> exits_;
  std::vector<std::string> calls_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace desktop::testing
