#include "desktop/tray.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace desktop::tray {
namespace {

std::vector<ItemId> menu_order(bool with_update) {
  std::vector<ItemId> order{ItemId::Open, ItemId::Disconnect, ItemId::Turn};
  if (with_update) order.push_back(ItemId::Update);
  order.push_back(ItemId::Quit);
  return order;
}

// A rounded rectangle, pixel edges inclusive, for the picture.
struct Shape {
  double left, top, right, bottom, radius;

  // Signed distance from the shape's edge; negative inside.
  double distance(double x, double y) const {
    const double cx = (left + right) / 2, cy = (top + bottom) / 2;
    const double hx = (right - left) / 2 - radius, hy = (bottom - top) / 2 - radius;
    const double qx = std::abs(x - cx) - hx, qy = std::abs(y - cy) - hy;
    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - radius;
  }
};

Picture draw() {
  // Columns 2–49 and 53–86 by rows 0–51: the two screens; columns 0–47 by
  // rows 56–63: the bar. Pixel (c, r) covers [c, c+1) x [r, r+1).
  const std::array<Shape, 3> shapes{{
      {2, 0, 50, 52, 6},
      {53, 0, 87, 52, 6},
      {0, 56, 48, 64, 4},
  }};
  constexpr int kWidth = 87, kHeight = 64, kSamples = 4;
  Picture p{kWidth, kHeight, std::vector<std::uint8_t>(kWidth * kHeight * 4, 0), true};
  for (int row = 0; row < kHeight; ++row) {
    for (int col = 0; col < kWidth; ++col) {
      int inside = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = col + (sx + 0.5) / kSamples, y = row + (sy + 0.5) / kSamples;
          if (std::any_of(shapes.begin(), shapes.end(), [&](const Shape& s) { return s.distance(x, y) <= 0; }))
            ++inside;
        }
      }
      p.rgba[(row * kWidth + col) * 4 + 3] =
          static_cast<std::uint8_t>((inside * 255 + kSamples * kSamples / 2) / (kSamples * kSamples));
    }
  }
  return p;
}

}  // namespace

std::string_view id_text(ItemId item) {
  switch (item) {
    case ItemId::Open: return "open";
    case ItemId::Disconnect: return "disconnect";
    case ItemId::Turn: return "turn";
    case ItemId::Update: return "update";
    case ItemId::Quit: return "quit";
  }
  return "";
}

const Picture& picture() {
  static const Picture drawn = draw();
  return drawn;
}

std::optional<TrayAction> action_of(std::string_view item_id) {
  if (item_id == "open") return TrayAction::Open;
  if (item_id == "disconnect") return TrayAction::Disconnect;
  if (item_id == "turn") return TrayAction::Turn;
  if (item_id == "update") return TrayAction::Update;
  if (item_id == "quit") return TrayAction::Quit;
  return std::nullopt;
}

base::Result<Tray, std::string> Tray::create(std::unique_ptr<TrayBackend> backend,
                                             const tray_words::TrayWords& words, OnAction on_action) {
  Tray tray(std::move(backend));
  TrayBackend& b = *tray.backend_;
  const bool with_update = words.update.has_value();
  SW_TRY_VOID(b.add_item(ItemId::Open, words.open, true));
  SW_TRY_VOID(b.add_item(ItemId::Disconnect, words.disconnect, words.disconnect_enabled));
  SW_TRY_VOID(b.add_item(ItemId::Turn, words.turn, words.turn_target.has_value()));
  SW_TRY_VOID(b.add_item(ItemId::Quit, words.quit, true));
  SW_TRY_VOID(b.add_item(ItemId::Update, words.update.value_or(std::string(kDefaultUpdateText)), true));
  const auto order = menu_order(with_update);
  SW_TRY_VOID(b.set_menu(order));
  IconSpec spec{std::string(kIconId), words.tooltip, &picture(), false};
  auto on_menu = [on_action](std::string_view id) {
    if (auto action = action_of(id)) on_action(*action);
  };
  auto on_icon = [on_action](const IconEvent& event) {
    if (event.kind == IconEvent::Kind::Release && event.button == 1) on_action(TrayAction::Open);
  };
  SW_TRY_VOID(b.add_icon(spec, std::move(on_menu), std::move(on_icon)));
  tray.update_shown_ = with_update;
  return tray;
}

base::Result<void, std::string> Tray::show(const tray_words::TrayWords& words) {
  TrayBackend& b = *backend_;
  SW_TRY_VOID(b.set_tooltip(words.tooltip));
  SW_TRY_VOID(b.set_text(ItemId::Open, words.open));
  SW_TRY_VOID(b.set_text(ItemId::Disconnect, words.disconnect));
  SW_TRY_VOID(b.set_enabled(ItemId::Disconnect, words.disconnect_enabled));
  SW_TRY_VOID(b.set_text(ItemId::Turn, words.turn));
  SW_TRY_VOID(b.set_enabled(ItemId::Turn, words.turn_target.has_value()));
  SW_TRY_VOID(b.set_text(ItemId::Quit, words.quit));
  if (words.update) SW_TRY_VOID(b.set_text(ItemId::Update, *words.update));
  const bool with_update = words.update.has_value();
  if (with_update != update_shown_) {
    SW_TRY_VOID(b.set_menu(menu_order(with_update)));
    update_shown_ = with_update;
  }
  return base::ok;
}

}  // namespace desktop::tray
