#include "desktop/gui/status_icon.hpp"

namespace desktop::gui {
namespace {

// GtkStatusIcon is GTK 3's one way into an XEMBED tray.
#define SW_STATUS_ICON(...) \
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS __VA_ARGS__ G_GNUC_END_IGNORE_DEPRECATIONS

constexpr const char* kItemKey = "sidewell-item";

base::Result<void, std::string> missing(tray::ItemId id) {
  return base::Err{"the tray has no item " + std::string(tray::id_text(id))};
}

}  // namespace

StatusIconTray::StatusIconTray(StatusIconTray** registry) : registry_(registry) {
  if (registry_ != nullptr) *registry_ = this;
}

StatusIconTray::~StatusIconTray() {
  if (registry_ != nullptr && *registry_ == this) *registry_ = nullptr;
  if (icon_ != nullptr) {
    SW_STATUS_ICON(gtk_status_icon_set_visible(icon_, FALSE);)
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_object_unref(icon_);
  }
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  for (auto& [id, item] : items_) {
    g_signal_handlers_disconnect_by_data(item, this);
    gtk_widget_destroy(item);
    g_object_unref(item);
  }
  if (picture_ != nullptr) g_object_unref(picture_);
}

GtkWidget* StatusIconTray::item(tray::ItemId id) const {
  const auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

base::Result<void, std::string> StatusIconTray::add_item(tray::ItemId id, std::string_view text, bool enabled) {
  if (items_.count(id) != 0) return base::Err{"the tray has the item " + std::string(tray::id_text(id)) + " already"};
  // A plain label: no markup, no mnemonic.
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(text).c_str());
  g_object_ref_sink(item);
  gtk_widget_set_sensitive(item, enabled);
  g_object_set_data(G_OBJECT(item), kItemKey, GINT_TO_POINTER(static_cast<int>(id) + 1));
  g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
  gtk_widget_show(item);
  items_[id] = item;
  return base::ok;
}

base::Result<void, std::string> StatusIconTray::set_menu(std::span<const tray::ItemId> ids) {
  for (auto id : ids)
    if (items_.count(id) == 0) return missing(id);
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (auto& [id, item] : items_) {
    if (GtkWidget* parent = gtk_widget_get_parent(item)) gtk_container_remove(GTK_CONTAINER(parent), item);
  }
  for (auto id : ids) gtk_menu_shell_append(GTK_MENU_SHELL(menu), items_[id]);
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  menu_ = menu;
  return base::ok;
}

base::Result<void, std::string> StatusIconTray::add_icon(const tray::IconSpec& spec, MenuHandler on_menu,
                                                         IconHandler on_icon) {
  if (icon_ != nullptr) return base::Err{std::string("the tray has its icon already")};
  if (spec.picture == nullptr || spec.picture->rgba.size() != static_cast<std::size_t>(spec.picture->width * spec.picture->height * 4))
    return base::Err{std::string("the tray icon's picture is malformed")};
  on_menu_ = std::move(on_menu);
  on_icon_ = std::move(on_icon);
  // The picture is static: the pixbuf reads it in place.
  picture_ = gdk_pixbuf_new_from_data(spec.picture->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, spec.picture->width,
                                      spec.picture->height, spec.picture->width * 4, nullptr, nullptr);
  SW_STATUS_ICON(
      icon_ = gtk_status_icon_new_from_pixbuf(picture_);
      gtk_status_icon_set_name(icon_, spec.id.c_str());
      gtk_status_icon_set_title(icon_, "KIVORA");
      gtk_status_icon_set_tooltip_text(icon_, spec.tooltip.c_str());)
  g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
  g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup), this);
  return base::ok;
}

base::Result<void, std::string> StatusIconTray::set_tooltip(std::string_view text) {
  if (icon_ == nullptr) return base::Err{std::string("the tray has no icon")};
  SW_STATUS_ICON(gtk_status_icon_set_tooltip_text(icon_, std::string(text).c_str());)
  return base::ok;
}

base::Result<void, std::string> StatusIconTray::set_text(tray::ItemId id, std::string_view text) {
  GtkWidget* it = item(id);
  if (it == nullptr) return missing(id);
  gtk_menu_item_set_label(GTK_MENU_ITEM(it), std::string(text).c_str());
  return base::ok;
}

base::Result<void, std::string> StatusIconTray::set_enabled(tray::ItemId id, bool enabled) {
  GtkWidget* it = item(id);
  if (it == nullptr) return missing(id);
  gtk_widget_set_sensitive(it, enabled);
  return base::ok;
}

void StatusIconTray::on_activate(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<StatusIconTray*>(data);
  const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kItemKey)) - 1;
  if (id >= 0 && self->on_menu_) self->on_menu_(tray::id_text(static_cast<tray::ItemId>(id)));
}

gboolean StatusIconTray::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<StatusIconTray*>(data);
  using Kind = tray::IconEvent::Kind;
  Kind kind = Kind::Press;
  if (event->type == GDK_BUTTON_RELEASE) kind = Kind::Release;
  if (event->type == GDK_2BUTTON_PRESS) kind = Kind::DoubleClick;
  if (self->on_icon_) self->on_icon_(tray::IconEvent{kind, static_cast<int>(event->button)});
  return FALSE;
}

void StatusIconTray::on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
  auto* self = static_cast<StatusIconTray*>(data);
  if (self->menu_ != nullptr) gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr);
}

}  // namespace desktop::gui
