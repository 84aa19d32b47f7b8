#include "desktop/tray_words.hpp"

#include "desktop/text.hpp"

namespace desktop::tray_words {
namespace {

// One line cut to the menu's length; the current word when nothing is left.
std::string word(const std::string& sent, const std::string& current) {
  std::string cleaned(text::first_chars(text::one_line(sent), kWordChars));
  return cleaned.empty() ? current : cleaned;
}

bool valid_target(const TurnTarget& target) {
  return target.id.size() >= kTurnIdMinBytes && target.id.size() <= kTurnIdMaxBytes &&
         target.id.starts_with("forget:") && (target.to == "portrait" || target.to == "landscape");
}

}  // namespace

TrayWords TrayWords::sanitized(const TrayWords& sent, const TrayWords& current) {
  TrayWords out;
  std::string tooltip(text::clamp_utf16(text::one_line(sent.tooltip), kTooltipUtf16));
  out.tooltip = tooltip.empty() ? current.tooltip : std::move(tooltip);
  out.open = word(sent.open, current.open);
  out.disconnect = word(sent.disconnect, current.disconnect);
  out.turn = word(sent.turn, current.turn);
  out.quit = word(sent.quit, current.quit);
  out.disconnect_enabled = sent.disconnect_enabled;
  if (sent.turn_target && valid_target(*sent.turn_target)) out.turn_target = sent.turn_target;
  if (sent.update) {
    std::string update(text::first_chars(text::one_line(*sent.update), kWordChars));
    if (!update.empty()) out.update = std::move(update);
  }
  return out;
}

}  // namespace desktop::tray_words
