#pragma once
// The tray icon with its menu: open, disconnect, turn, (update,) quit. The
// icon, its menu and its items are the window framework's (TrayBackend);
// Tray keeps them in step with the tray words and turns the framework's
// events into the desktop's tray actions. A left click, on its release,
// opens the window; the menu opens with the right button only.
//
// Threads: main thread only, where the framework delivers tray events.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/tray_words.hpp"

namespace desktop::tray {

enum class TrayAction : std::uint8_t { Open, Disconnect, Turn, Update, Quit };

// The menu items; each item's id is its name ("open", "disconnect", …).
enum class ItemId : std::uint8_t { Open, Disconnect, Turn, Update, Quit };
std::string_view id_text(ItemId item);

inline constexpr std::string_view kIconId = "main";
inline constexpr std::string_view kDefaultUpdateText = "Restart to update KIVORA";

// The icon's picture: 87 x 64 RGBA, black shapes on a transparent ground,
// meant to be tinted by the panel (a template image).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
  bool template_image = true;
};
// Two screens side by side and a bar below the left one, edges softened.
const Picture& picture();

struct IconSpec {
  std::string id;
  std::string tooltip;  // plain text
  const Picture* picture = nullptr;
  bool menu_on_left_click = false;
};

struct IconEvent {
  enum class Kind : std::uint8_t { Press, Release, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Press;
  int button = 1;  // 1 left, 2 middle, 3 right
};

// The framework's tray primitives. Texts are plain: no markup, no
// mnemonics (they carry device names).
class TrayBackend {
 public:
  using MenuHandler = std::function<void(std::string_view item_id)>;
  using IconHandler = std::function<void(const IconEvent& event)>;

  virtual ~TrayBackend() = default;
  virtual base::Result<void, std::string> add_item(ItemId item, std::string_view text, bool enabled) = 0;
  // A new menu of these items, in this order, in place of the last one.
  virtual base::Result<void, std::string> set_menu(std::span<const ItemId> items) = 0;
  virtual base::Result<void, std::string> add_icon(const IconSpec& spec, MenuHandler on_menu,
                                                   IconHandler on_icon) = 0;
  virtual base::Result<void, std::string> set_tooltip(std::string_view text) = 0;
  virtual base::Result<void, std::string> set_text(ItemId item, std::string_view text) = 0;
  virtual base::Result<void, std::string> set_enabled(ItemId item, bool enabled) = 0;
};

// The action of a menu item's id; none for any other id.
std::optional<TrayAction> action_of(std::string_view item_id);

class Tray {
 public:
  using OnAction = std::function<void(TrayAction action)>;

  // Builds the items, the menu and the icon from `words`; the first step
  // that fails ends it, and nothing of it remains.
  static base::Result<Tray, std::string> create(std::unique_ptr<TrayBackend> backend,
                                                const tray_words::TrayWords& words, OnAction on_action);

  // Applies new words in place; the menu is built anew only when the update
  // entry comes or goes. The first failing step ends it, earlier steps stay.
  base::Result<void, std::string> show(const tray_words::TrayWords& words);

  bool update_shown() const { return update_shown_; }

  Tray(Tray&&) = default;
  Tray& operator=(Tray&&) = default;

 private:
  explicit Tray(std::unique_ptr<TrayBackend> backend) : backend_(std::move(backend)) {}

  std::unique_ptr<TrayBackend> backend_;
  bool update_shown_ = false;
};

}  // namespace desktop::tray
