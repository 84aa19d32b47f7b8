#include "desktop/testing/recording_tray.hpp"

#include "base/gcc_false_positive.hpp"

namespace desktop::testing {

base::Result<void, std::string> RecordingTray::step(std::string call) {
  const std::string name = call.substr(0, call.find(' '));
  r_.calls.push_back(std::move(call));
  if (name == r_.refuse) return base::Err{"the tray refused " + name};
  return base::ok;
}

base::Result<void, std::string> RecordingTray::add_item(tray::ItemId item, std::string_view text, bool enabled) {
  SW_TRY_VOID(step("add_item " + std::string(tray::id_text(item))));
  r_.items[item] = {std::string(text), enabled};
  return base::ok;
}

base::Result<void, std::string> RecordingTray::set_menu(std::span<const tray::ItemId> items) {
  std::string ids;
  // A short text put in front of a std::string is read as an overlapping copy.
  SW_GCC_FALSE_POSITIVE("-Wrestrict")
  for (auto id : items) ids += (ids.empty() ? "" : ",") + std::string(tray::id_text(id));
  SW_GCC_FALSE_POSITIVE_END
  SW_TRY_VOID(step("set_menu " + ids));
  r_.menu.assign(items.begin(), items.end());
  ++r_.menus_built;
  return base::ok;
}

base::Result<void, std::string> RecordingTray::add_icon(const tray::IconSpec& spec, MenuHandler on_menu,
                                                        IconHandler on_icon) {
  SW_TRY_VOID(step("add_icon " + spec.id));
  r_.icon = spec;
  r_.tooltip = spec.tooltip;
  r_.on_menu = std::move(on_menu);
  r_.on_icon = std::move(on_icon);
  return base::ok;
}

base::Result<void, std::string> RecordingTray::set_tooltip(std::string_view text) {
  SW_TRY_VOID(step("set_tooltip"));
  r_.tooltip = std::string(text);
  return base::ok;
}

base::Result<void, std::string> RecordingTray::set_text(tray::ItemId item, std::string_view text) {
  SW_TRY_VOID(step("set_text " + std::string(tray::id_text(item))));
  r_.items[item].text = std::string(text);
  return base::ok;
}

base::Result<void, std::string> RecordingTray::set_enabled(tray::ItemId item, bool enabled) {
  SW_TRY_VOID(step("set_enabled " + std::string(tray::id_text(item))));
  r_.items[item].enabled = enabled;
  return base::ok;
}

}  // namespace desktop::testing
