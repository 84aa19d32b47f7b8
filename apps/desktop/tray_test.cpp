#include "desktop/tray.hpp"

#include <gtest/gtest.h>

#include "desktop/testing/recording_tray.hpp"

namespace desktop::tray {
namespace {

using testing::RecordingTray;
using testing::TrayRecord;
using tray_words::TrayWords;
using tray_words::TurnTarget;

struct Made {
  TrayRecord record;
  std::vector<TrayAction> actions;
  std::optional<Tray> tray;
  std::string error;
};

void make(Made& m, const TrayWords& words) {
  auto tray = Tray::create(std::make_unique<RecordingTray>(m.record), words,
                           [&m](TrayAction a) { m.actions.push_back(a); });
  if (tray.ok())
    m.tray.emplace(std::move(tray).value());
  else
    m.error = tray.error();
}

TEST(TrayTest, CreatesItemsMenuAndIconInOrder) {
  Made m;
  make(m, TrayWords::defaults());
  ASSERT_TRUE(m.tray) << m.error;
  EXPECT_EQ(m.record.calls, (std::vector<std::string>{"add_item open", "add_item disconnect", "add_item turn",
                                                      "add_item quit", "add_item update",
                                                      "set_menu open,disconnect,turn,quit", "add_icon main"}));
  EXPECT_EQ(m.record.items[ItemId::Open].text, "Open KIVORA");
  EXPECT_FALSE(m.record.items[ItemId::Disconnect].enabled);
  EXPECT_FALSE(m.record.items[ItemId::Turn].enabled);
  EXPECT_EQ(m.record.items[ItemId::Update].text, "Restart to update KIVORA");
  EXPECT_EQ(m.record.tooltip, "KIVORA");
  EXPECT_FALSE(m.record.icon->menu_on_left_click);
  EXPECT_FALSE(m.tray->update_shown());
}

TEST(TrayTest, AFailingStepEndsCreation) {
  for (const char* step : {"add_item", "set_menu", "add_icon"}) {
    Made m;
    m.record.refuse = step;
    make(m, TrayWords::defaults());
    EXPECT_FALSE(m.tray) << step;
    EXPECT_EQ(m.error, std::string("the tray refused ") + step);
  }
}

TEST(TrayTest, TheMenuIsRebuiltOnlyWhenTheUpdateEntryComesOrGoes) {
  Made m;
  make(m, TrayWords::defaults());
  ASSERT_TRUE(m.tray);
  TrayWords words = TrayWords::defaults();
  struct Step {
    const char* name;
    std::optional<std::string> update;
    bool disconnect_enabled;
    int menus_built;
    std::vector<ItemId> menu;
  };
  const std::vector<ItemId> four{ItemId::Open, ItemId::Disconnect, ItemId::Turn, ItemId::Quit};
  const std::vector<ItemId> five{ItemId::Open, ItemId::Disconnect, ItemId::Turn, ItemId::Update, ItemId::Quit};
  const Step steps[] = {
      {"texts only: the menu stays", std::nullopt, true, 1, four},
      {"an update text: five entries", "Install 1.2", true, 2, five},
      {"another update text: the menu stays", "Install 1.3", false, 2, five},
      {"no update text: four again", std::nullopt, false, 3, four},
  };
  for (const auto& s : steps) {
    words.update = s.update;
    words.disconnect_enabled = s.disconnect_enabled;
    words.open = std::string("Open ") + s.name;
    ASSERT_TRUE(m.tray->show(words).ok()) << s.name;
    EXPECT_EQ(m.record.menus_built, s.menus_built) << s.name;
    EXPECT_EQ(m.record.menu, s.menu) << s.name;
    EXPECT_EQ(m.tray->update_shown(), s.update.has_value()) << s.name;
    EXPECT_EQ(m.record.items[ItemId::Open].text, words.open) << s.name;
    EXPECT_EQ(m.record.items[ItemId::Disconnect].enabled, s.disconnect_enabled) << s.name;
  }
  EXPECT_EQ(m.record.items[ItemId::Update].text, "Install 1.3");
}

TEST(TrayTest, ShowAppliesInOrderAndStopsAtTheFirstFailure) {
  Made m;
  make(m, TrayWords::defaults());
  ASSERT_TRUE(m.tray);
  m.record.calls.clear();
  TrayWords words = TrayWords::defaults();
  words.tooltip = "Streaming";
  words.turn_target = TurnTarget{"forget:x", "landscape"};
  ASSERT_TRUE(m.tray->show(words).ok());
  EXPECT_EQ(m.record.calls,
            (std::vector<std::string>{"set_tooltip", "set_text open", "set_text disconnect", "set_enabled disconnect",
                                      "set_text turn", "set_enabled turn", "set_text quit"}));
  EXPECT_TRUE(m.record.items[ItemId::Turn].enabled);

  m.record.refuse = "set_enabled";
  words.tooltip = "Idle";
  auto shown = m.tray->show(words);
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), "the tray refused set_enabled");
  EXPECT_EQ(m.record.tooltip, "Idle");  // earlier steps stay applied
}

TEST(TrayTest, EventsBecomeActions) {
  Made m;
  make(m, TrayWords::defaults());
  ASSERT_TRUE(m.tray);
  for (const char* id : {"open", "disconnect", "turn", "update", "quit", "Quit", "sw-app-quit", ""})
    m.record.on_menu(id);
  using K = IconEvent::Kind;
  for (const IconEvent e : {IconEvent{K::Press, 1}, IconEvent{K::Release, 1}, IconEvent{K::Release, 3},
                            IconEvent{K::DoubleClick, 1}, IconEvent{K::Enter, 1}, IconEvent{K::Move, 1},
                            IconEvent{K::Leave, 1}, IconEvent{K::Release, 2}})
    m.record.on_icon(e);
  EXPECT_EQ(m.actions, (std::vector<TrayAction>{TrayAction::Open, TrayAction::Disconnect, TrayAction::Turn,
                                                TrayAction::Update, TrayAction::Quit, TrayAction::Open}));
}

TEST(TrayTest, ThePictureHasTheShapesInTheirPlaces) {
  const Picture& p = picture();
  ASSERT_EQ(p.width, 87);
  ASSERT_EQ(p.height, 64);
  ASSERT_EQ(p.rgba.size(), 87u * 64u * 4u);
  EXPECT_TRUE(p.template_image);
  const auto alpha = [&](int col, int row) { return p.rgba[(row * 87 + col) * 4 + 3]; };
  const auto black = [&](int col, int row) {
    const auto* px = &p.rgba[(row * 87 + col) * 4];
    return px[0] == 0 && px[1] == 0 && px[2] == 0;
  };
  struct Spot {
    int col, row;
    bool solid;  // else transparent
  };
  const Spot spots[] = {
      {25, 26, true},  {2, 26, true},   {49, 26, true},  {70, 26, true}, {53, 10, true},  {86, 40, true},
      {24, 60, true},  {0, 60, true},   {47, 60, true},  {51, 26, false}, {1, 26, false}, {25, 54, false},
      {60, 60, false}, {2, 0, false},   {0, 56, false},  {86, 63, false},
  };
  for (const auto& s : spots) {
    EXPECT_EQ(alpha(s.col, s.row) == 255, s.solid) << s.col << "," << s.row;
    if (!s.solid) {
      EXPECT_EQ(alpha(s.col, s.row), 0) << s.col << "," << s.row;
    }
    EXPECT_TRUE(black(s.col, s.row));
  }
  // Corners are softened: partly covered pixels exist along the rounding.
  int partial = 0;
  for (std::size_t i = 3; i < p.rgba.size(); i += 4) partial += p.rgba[i] > 0 && p.rgba[i] < 255;
  EXPECT_GT(partial, 0);
}

}  // namespace
}  // namespace desktop::tray
