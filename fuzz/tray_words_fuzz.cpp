// The tray's words come from the page: whatever it sends (fields split at
// NUL in the input), the tray shows one line per word within its length,
// never an empty word, and a turn target only in the engine's shape.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/text.hpp"
#include "desktop/tray_words.hpp"
#include "fuzz_check.hpp"

namespace {

using desktop::tray_words::TrayWords;

// Non-empty, without a line break or another C0 control; a cut may leave
// a trailing space.
void check_line(const std::string& word) {
  FUZZ_CHECK(!word.empty());
  for (const char c : word) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < size && fields.size() <= 8; ++i) {
    if (data[i] == 0)
      fields.emplace_back();
    else
      fields.back().push_back(static_cast<char>(data[i]));
  }
  fields.resize(8);
  TrayWords sent;
  sent.tooltip = fields[0];
  sent.open = fields[1];
  sent.disconnect = fields[2];
  sent.turn = fields[3];
  sent.quit = fields[4];
  if (!fields[5].empty()) sent.turn_target = desktop::tray_words::TurnTarget{fields[5], fields[6]};
  if (!fields[7].empty()) sent.update = fields[7];

  const TrayWords shown = TrayWords::sanitized(sent, TrayWords::defaults());
  check_line(shown.tooltip);
  FUZZ_CHECK(desktop::text::clamp_utf16(shown.tooltip, desktop::tray_words::kTooltipUtf16).size() ==
             shown.tooltip.size());
  for (const std::string* word : {&shown.open, &shown.disconnect, &shown.turn, &shown.quit}) {
    check_line(*word);
    FUZZ_CHECK(desktop::text::first_chars(*word, desktop::tray_words::kWordChars).size() == word->size());
  }
  if (shown.update) {
    check_line(*shown.update);
    FUZZ_CHECK(desktop::text::first_chars(*shown.update, desktop::tray_words::kWordChars).size() ==
               shown.update->size());
  }
  if (shown.turn_target) {
    FUZZ_CHECK(shown.turn_target->id.starts_with("forget:"));
    FUZZ_CHECK(shown.turn_target->to == "portrait" || shown.turn_target->to == "landscape");
  }
  return 0;
}
