#include "desktop/window.hpp"

namespace desktop::window {

base::Result<void, std::string> create(frame::Frame& frame, bool visible) {
  frame.set_activation_policy(visible ? frame::ActivationPolicy::Regular : frame::ActivationPolicy::Accessory);
  frame::WindowSpec spec;
  spec.visible = visible;
  return frame.create_window(spec);
}

void show(frame::Frame& frame) {
  frame.set_activation_policy(frame::ActivationPolicy::Regular);
  if (!frame.has_window()) return;
  frame.unminimize_window();
  frame.show_window();
  frame.focus_window();
}

void hide(frame::Frame& frame) {
  if (frame.has_window()) frame.hide_window();
  frame.set_activation_policy(frame::ActivationPolicy::Accessory);
}

void show_again(frame::Frame& frame) {
  show(frame);
  frame.emit(kShownEvent, std::nullopt);
}

bool ForwardLimit::allow(std::string_view device, Instant now) {
  std::lock_guard lock(mutex_);
  std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= kEvery; });
  if (last_.contains(device)) return false;
  last_.emplace(std::string(device), now);
  return true;
}

}  // namespace desktop::window
