#include "desktop/menu.hpp"

#include <gtest/gtest.h>

#include "desktop/platform/mac.hpp"

namespace desktop::menu {
namespace {

Item predefined(std::string text, Predefined kind) { return Item{std::move(text), kind, "", "", false}; }
Item own(std::string text, std::string id) { return Item{std::move(text), std::nullopt, std::move(id), "", false}; }
const Item kOwnQuit{"Quit KIVORA", std::nullopt, "sw-app-quit", "CmdOrCtrl+Q", false};

TEST(MenuTest, TheQuitRule) {
  struct Case {
    const char* name;
    Menu menu;
    Menu expected;
  };
  const Item hide = predefined("Hide KIVORA", Predefined::Hide);
  const Item quit = predefined("Quit KIVORA", Predefined::Quit);
  const Case cases[] = {
      {"the predefined Quit is replaced in place", Menu{{{"KIVORA", {hide, quit}}}},
       Menu{{{"KIVORA", {hide, kOwnQuit}}}}},
      {"the last of two is replaced", Menu{{{"KIVORA", {quit, hide, quit}}}},
       Menu{{{"KIVORA", {quit, hide, kOwnQuit}}}}},
      {"an own item called Quit is not predefined", Menu{{{"KIVORA", {own("Quit now", "x"), hide}}}},
       Menu{{{"KIVORA", {own("Quit now", "x"), hide}}}}},
      {"a Quit elsewhere than the first submenu stays", Menu{{{"KIVORA", {hide}}, {"File", {quit}}}},
       Menu{{{"KIVORA", {hide}}, {"File", {quit}}}}},
      {"no Quit: unchanged", Menu{{{"KIVORA", {hide}}}}, Menu{{{"KIVORA", {hide}}}}},
      {"no submenus: unchanged", Menu{}, Menu{}},
  };
  for (const auto& c : cases) EXPECT_EQ(with_own_quit(c.menu), c.expected) << c.name;
}

TEST(MenuTest, TheApplicationMenuQuitsTheApplicationsWay) {
  const Menu menu = platform::mac::app_menu();
  ASSERT_FALSE(menu.submenus.empty());
  EXPECT_EQ(menu.submenus.front().title, "KIVORA");
  EXPECT_EQ(menu.submenus.front().items.back(), kOwnQuit);
  EXPECT_NE(menu, default_menu());
}

}  // namespace
}  // namespace desktop::menu
