#pragma once
// A tray backend that records what the desktop asks of the framework's tray,
// can be told to refuse one kind of step, and plays the framework's events
// back at the tray.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tray.hpp"

namespace desktop::testing {

struct TrayRecord {
  struct Item {
    std::string text;
    bool enabled = false;
  };
  std::vector<std::string> calls;  // "add_item open", "set_menu open,disconnect,…", "set_tooltip …"
  std::map<tray::ItemId, Item> items;
  std::vector<tray::ItemId> menu;
  int menus_built = 0;
  std::optional<tray::IconSpec> icon;
  std::string tooltip;
  tray::TrayBackend::MenuHandler on_menu;
  tray::TrayBackend::IconHandler on_icon;
  std::string refuse;  // a call name ("set_menu") that answers an error
};

class RecordingTray final : public tray::TrayBackend {
 public:
  explicit RecordingTray(TrayRecord& record) : r_(record) {}

  base::Result<void, std::string> add_item(tray::ItemId item, std::string_view text, bool enabled) override;
  base::Result<void, std::string> set_menu(std::span<const tray::ItemId> items) override;
  base::Result<void, std::string> add_icon(const tray::IconSpec& spec, MenuHandler on_menu,
                                           IconHandler on_icon) override;
  base::Result<void, std::string> set_tooltip(std::string_view text) override;
  base::Result<void, std::string> set_text(tray::ItemId item, std::string_view text) override;
  base::Result<void, std::string> set_enabled(tray::ItemId item, bool enabled) override;

 private:
  base::Result<void, std::string> step(std::string call);
  TrayRecord& r_;
};

}  // namespace desktop::testing
