#include "desktop/testing/fake_frame.hpp"

#include <algorithm>

namespace desktop::testing {

void FakeFrame::note(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

void FakeFrame::emit(std::string_view event, std::optional<std::string> json_text) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), std::move(json_text)});
  changed_.notify_all();
}

void FakeFrame::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(work));
  changed_.notify_all();
}

void FakeFrame::exit(int code) {
  std::lock_guard lock(mutex_);
  exits_.push_back(code);
  changed_.notify_all();
}

base::Result<void, std::string> FakeFrame::create_window(const frame::WindowSpec& spec) {
  note(spec.visible ? "create_window visible" : "create_window hidden");
  if (refuse_window) return base::Err{*refuse_window};
  window_ = spec;
  visible_ = spec.visible;
  return base::ok;
}

void FakeFrame::show_window() {
  note("show");
  visible_ = true;
  if (on_show) on_show();
}

void FakeFrame::hide_window() {
  note("hide");
  visible_ = false;
}

void FakeFrame::set_activation_policy(frame::ActivationPolicy p) {
  note(p == frame::ActivationPolicy::Regular ? "policy regular" : "policy accessory");
  policy = p;
}

base::Result<std::unique_ptr<tray::TrayBackend>, std::string> FakeFrame::new_tray() {
  note("new_tray");
  if (refuse_tray) return base::Err{*refuse_tray};
  return std::unique_ptr<tray::TrayBackend>(std::make_unique<RecordingTray>(tray));
}

base::Result<void, std::string> FakeFrame::copy_text(std::string_view text) {
  clipboard = std::string(text);
  return base::ok;
}

std::size_t FakeFrame::run_posted() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(mutex_);
    work.swap(posted_);
  }
  for (auto& w : work) w();
  return work.size();
}

bool FakeFrame::wait_for_exit(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return !exits_.empty(); });
}

bool FakeFrame::wait_for_events(std::string_view name, std::size_t count, std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                  [&](const Event& e) { return e.name == name; })) >= count;
  });
}

bool FakeFrame::wait_for_posted(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return !posted_.empty(); });
}

std::vector<FakeFrame::Event> FakeFrame::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<int> FakeFrame::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

std::vector<std::string> FakeFrame::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace desktop::testing
