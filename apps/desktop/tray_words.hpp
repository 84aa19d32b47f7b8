#pragma once
// The tray's words: its tooltip and menu texts come from the page, in the
// user's language; until the page has sent any the tray shows built-in
// English. Words from the page are cleaned before the tray shows them: one
// line each, bounded lengths, no empty entries, and a turn target only in
// the one shape the engine accepts.
//
// Plain values: any thread.

#include <cstddef>
#include <optional>
#include <string>

namespace desktop::tray_words {

inline constexpr std::size_t kTooltipUtf16 = 127;  // UTF-16 code units
inline constexpr std::size_t kWordChars = 80;      // Unicode scalar values
inline constexpr std::size_t kTurnIdMinBytes = 7;
inline constexpr std::size_t kTurnIdMaxBytes = 200;

// Which device the turn entry turns, and to what.
struct TurnTarget {
  std::string id;  // a paired device's id, "forget:…"
  std::string to;  // "portrait" or "landscape"

  bool operator==(const TurnTarget&) const = default;
};

struct TrayWords {
  std::string tooltip = "KIVORA";
  std::string open = "Open KIVORA";
  std::string disconnect = "Disconnect";
  bool disconnect_enabled = false;
  std::string turn = "Turn to portrait";
  std::optional<TurnTarget> turn_target;
  std::string quit = "Quit";
  std::optional<std::string> update;  // the entry is in the menu only with a text

  // The built-in English words above.
  static TrayWords defaults() { return TrayWords{}; }

  // The words to show for `sent` (what the page sent) against `current`
  // (what is shown now): an empty tooltip or menu word keeps the current
  // one; the turn target and the update text stand on `sent` alone.
  static TrayWords sanitized(const TrayWords& sent, const TrayWords& current);

  bool operator==(const TrayWords&) const = default;
};

}  // namespace desktop::tray_words
