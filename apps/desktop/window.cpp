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

}  // namespace desktop::window
