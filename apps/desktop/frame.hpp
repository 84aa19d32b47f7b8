#pragma once
// The window framework as the application sees it: the one window with the
// page, events to the page, the tray's primitives, the clipboard, and the
// event loop's end. The GUI library implements it over GTK and WebKit; the
// application's logic is written against this interface only, so it runs
// in tests without a display.
//
// Threads: `emit`, `post` and `exit` from any thread; every other operation
// on the main thread, where the event loop turns.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/tray.hpp"

namespace desktop::frame {

// Whether the application shows in the Dock with its menu, or only in the
// tray. The desktop's own record of it: no system here acts on it.
enum class ActivationPolicy : std::uint8_t { Regular, Accessory };

struct WindowSpec {
  std::string label = "main";
  std::string title = "KIVORA";
  int width = 1040;  // inner size, logical points
  int height = 700;
  int min_width = 860;
  int min_height = 600;
  bool visible = true;
};

class Frame {
 public:
  virtual ~Frame() = default;

  // ---- any thread; never blocks ----
  // Sends an event to every web view of the application: `json_text` is the
  // payload's JSON text, delivered to the page as one JSON string; none is
  // JSON null. Events arrive in the order they were emitted.
  virtual void emit(std::string_view event, std::optional<std::string> json_text) = 0;
  // Runs `work` on the main thread soon, in the order posted.
  virtual void post(std::function<void()> work) = 0;
  // Asks the event loop to end with `code`.
  virtual void exit(int code) = 0;

  // ---- main thread ----
  virtual base::Result<void, std::string> create_window(const WindowSpec& spec) = 0;
  virtual bool has_window() const = 0;
  virtual bool window_visible() const = 0;
  virtual void unminimize_window() = 0;
  virtual void show_window() = 0;
  virtual void focus_window() = 0;
  virtual void hide_window() = 0;
  virtual void set_activation_policy(ActivationPolicy policy) = 0;
  // A tray to build items, menu and icon on.
  virtual base::Result<std::unique_ptr<tray::TrayBackend>, std::string> new_tray() = 0;
  // Puts the text on the clipboard as plain text.
  virtual base::Result<void, std::string> copy_text(std::string_view text) = 0;
};

}  // namespace desktop::frame
