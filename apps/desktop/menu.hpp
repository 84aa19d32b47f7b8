#pragma once
// The application menu as a plain model, which the window framework turns
// into its own menu. The default menu's Quit item ends the event loop the
// framework's way; `with_own_quit` puts the application's own item in its
// place, so Ctrl+Q (Cmd+Q on a Mac) runs the application's quit path, the
// same as the tray's Quit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::menu {

inline constexpr std::string_view kQuitId = "sw-app-quit";
inline constexpr std::string_view kQuitAccelerator = "CmdOrCtrl+Q";

// An item the framework provides with its own behaviour.
enum class Predefined : std::uint8_t { Hide, Minimize, CloseWindow, Quit };

struct Item {
  std::string text;
  std::optional<Predefined> predefined;  // none: the application's own item
  std::string id;                        // the application's items only
  std::string accelerator;               // "CmdOrCtrl+Q"; empty for none
  bool separator = false;

  bool operator==(const Item&) const = default;
};

struct Submenu {
  std::string title;
  std::vector<Item> items;

  bool operator==(const Submenu&) const = default;
};

struct Menu {
  std::vector<Submenu> submenus;

  bool operator==(const Menu&) const = default;
};

// The framework's default menu for "KIVORA": the application's submenu
// (Hide KIVORA, Quit KIVORA) and the Window submenu.
Menu default_menu();

// In the first submenu, the last predefined item whose text begins with
// "Quit" becomes, at the same place, an item "sw-app-quit" with the same
// text and CmdOrCtrl+Q. Without such an item the menu stays as it is.
Menu with_own_quit(Menu menu);

}  // namespace desktop::menu
