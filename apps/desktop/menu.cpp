#include "desktop/menu.hpp"

namespace desktop::menu {

Menu default_menu() {
  Item hide{"Hide KIVORA", Predefined::Hide, "", "CmdOrCtrl+H", false};
  Item quit{"Quit KIVORA", Predefined::Quit, "", "CmdOrCtrl+Q", false};
  Item separator{"", std::nullopt, "", "", true};
  Item minimize{"Minimize", Predefined::Minimize, "", "CmdOrCtrl+M", false};
  Item close{"Close Window", Predefined::CloseWindow, "", "CmdOrCtrl+W", false};
  return Menu{{Submenu{"KIVORA", {hide, separator, quit}}, Submenu{"Window", {minimize, close}}}};
}

Menu with_own_quit(Menu menu) {
  if (menu.submenus.empty()) return menu;
  auto& items = menu.submenus.front().items;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->predefined && !it->separator && it->text.starts_with("Quit")) {
      *it = Item{it->text, std::nullopt, std::string(kQuitId), std::string(kQuitAccelerator), false};
      break;
    }
  }
  return menu;
}

}  // namespace desktop::menu
