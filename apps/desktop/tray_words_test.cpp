#include "desktop/tray_words.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace desktop::tray_words {
namespace {

const std::string kKey(64, 'a');

TEST(TrayWordsTest, Defaults) {
  const TrayWords d = TrayWords::defaults();
  EXPECT_EQ(d.tooltip, "KIVORA");
  EXPECT_EQ(d.open, "Open KIVORA");
  EXPECT_EQ(d.disconnect, "Disconnect");
  EXPECT_FALSE(d.disconnect_enabled);
  EXPECT_EQ(d.turn, "Turn to portrait");
  EXPECT_FALSE(d.turn_target);
  EXPECT_EQ(d.quit, "Quit");
  EXPECT_FALSE(d.update);
}

TEST(TrayWordsTest, Sanitized) {
  const std::string astral = "\xf0\x9f\x93\xb1";  // U+1F4F1
  std::string astral_100;
  for (int i = 0; i < 100; ++i) astral_100 += astral;
  std::string astral_63;
  for (int i = 0; i < 63; ++i) astral_63 += astral;

  struct Case {
    const char* name;
    std::function<void(TrayWords&)> sent;
    std::function<void(TrayWords&)> expected;  // applied to the current words
  };
  const TrayWords current{"Now", "Open now", "Stop", true, "Turn now", TurnTarget{"forget:" + kKey, "portrait"},
                          "Leave", "Update now"};
  const Case cases[] = {
      {"200 ASCII characters make a tooltip of 127", [](TrayWords& w) { w.tooltip = std::string(200, 't'); },
       [](TrayWords& w) { w.tooltip = std::string(127, 't'); }},
      {"astral characters make a tooltip of 63 (126 code units)", [&](TrayWords& w) { w.tooltip = astral_100; },
       [&](TrayWords& w) { w.tooltip = astral_63; }},
      {"a tooltip of white space and controls keeps the current one",
       [](TrayWords& w) { w.tooltip = " \t\n\xe2\x80\x83 "; }, [](TrayWords&) {}},
      {"a line break joins the two parts", [](TrayWords& w) { w.open = "Open\nKIVORA"; },
       [](TrayWords& w) { w.open = "Open KIVORA"; }},
      {"100 characters are cut to 80", [](TrayWords& w) { w.quit = std::string(100, 'q'); },
       [](TrayWords& w) { w.quit = std::string(80, 'q'); }},
      {"80 characters, not bytes", [&](TrayWords& w) { w.disconnect = astral_100; },
       [&](TrayWords& w) { w.disconnect = astral_63 + astral_63.substr(0, 17 * 4); }},
      {"an empty word keeps the current one", [](TrayWords& w) { w.turn = ""; }, [](TrayWords&) {}},
      {"disconnect enabled as sent", [](TrayWords& w) { w.disconnect_enabled = false; },
       [](TrayWords& w) { w.disconnect_enabled = false; }},
      {"a landscape target", [](TrayWords& w) { w.turn_target = TurnTarget{"forget:" + kKey, "landscape"}; },
       [](TrayWords& w) { w.turn_target = TurnTarget{"forget:" + kKey, "landscape"}; }},
      {"a capital Landscape clears the target",
       [](TrayWords& w) { w.turn_target = TurnTarget{"forget:" + kKey, "Landscape"}; },
       [](TrayWords& w) { w.turn_target.reset(); }},
      {"ask clears the target", [](TrayWords& w) { w.turn_target = TurnTarget{"forget:" + kKey, "ask"}; },
       [](TrayWords& w) { w.turn_target.reset(); }},
      {"an id without forget: clears it", [](TrayWords& w) { w.turn_target = TurnTarget{kKey, "portrait"}; },
       [](TrayWords& w) { w.turn_target.reset(); }},
      {"an id of 201 bytes clears it",
       [](TrayWords& w) { w.turn_target = TurnTarget{"forget:" + std::string(194, 'a'), "portrait"}; },
       [](TrayWords& w) { w.turn_target.reset(); }},
      {"an id of 200 bytes stays",
       [](TrayWords& w) { w.turn_target = TurnTarget{"forget:" + std::string(193, 'a'), "portrait"}; },
       [](TrayWords& w) { w.turn_target = TurnTarget{"forget:" + std::string(193, 'a'), "portrait"}; }},
      {"the shortest id, forget: alone, stays", [](TrayWords& w) { w.turn_target = TurnTarget{"forget:", "portrait"}; },
       [](TrayWords& w) { w.turn_target = TurnTarget{"forget:", "portrait"}; }},
      {"no target sent clears it", [](TrayWords& w) { w.turn_target.reset(); },
       [](TrayWords& w) { w.turn_target.reset(); }},
      {"an update of spaces means no update entry", [](TrayWords& w) { w.update = "   "; },
       [](TrayWords& w) { w.update.reset(); }},
      {"no update sent means none, whatever is shown", [](TrayWords& w) { w.update.reset(); },
       [](TrayWords& w) { w.update.reset(); }},
      {"an update text is one line", [](TrayWords& w) { w.update = "Restart\r\nnow "; },
       [](TrayWords& w) { w.update = "Restart  now"; }},
  };
  for (const auto& c : cases) {
    TrayWords sent = current;
    c.sent(sent);
    TrayWords expected = current;
    c.expected(expected);
    EXPECT_EQ(TrayWords::sanitized(sent, current), expected) << c.name;
  }
}

}  // namespace
}  // namespace desktop::tray_words
