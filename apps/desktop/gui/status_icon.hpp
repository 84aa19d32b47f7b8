#pragma once
// The tray over GtkStatusIcon: an icon in the system tray (any XEMBED tray
// host) with a menu of plain-text items. Left button release and the menu's
// items go to the tray's handlers; the right button opens the menu.
//
// Main thread only.

#include <map>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "desktop/tray.hpp"

namespace desktop::gui {

class StatusIconTray final : public tray::TrayBackend {
 public:
  // `registry`, when given, names this tray while it lives.
  explicit StatusIconTray(StatusIconTray** registry = nullptr);
  StatusIconTray(const StatusIconTray&) = delete;
  StatusIconTray& operator=(const StatusIconTray&) = delete;
  ~StatusIconTray() override;

  base::Result<void, std::string> add_item(tray::ItemId item, std::string_view text, bool enabled) override;
  base::Result<void, std::string> set_menu(std::span<const tray::ItemId> items) override;
  base::Result<void, std::string> add_icon(const tray::IconSpec& spec, MenuHandler on_menu,
                                           IconHandler on_icon) override;
  base::Result<void, std::string> set_tooltip(std::string_view text) override;
  base::Result<void, std::string> set_text(tray::ItemId item, std::string_view text) override;
  base::Result<void, std::string> set_enabled(tray::ItemId item, bool enabled) override;

  // For tests: the icon, the menu and an item's label and state.
  GtkStatusIcon* icon() const { return icon_; }
  GtkWidget* menu() const { return menu_; }
  GtkWidget* item(tray::ItemId id) const;

 private:
  static void on_activate(GtkMenuItem* item, gpointer self);
  static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
  static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self);

  std::map<tray::ItemId, GtkWidget*> items_;  // our references
  GtkWidget* menu_ = nullptr;                 // our reference
  GtkStatusIcon* icon_ = nullptr;
  GdkPixbuf* picture_ = nullptr;
  StatusIconTray** registry_ = nullptr;
  MenuHandler on_menu_;
  IconHandler on_icon_;
};

}  // namespace desktop::gui
