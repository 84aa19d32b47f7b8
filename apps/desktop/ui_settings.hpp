#pragma once
// The page's own settings, kept in "desktop-app.ini" in the application
// folder: the interface language, the introduction the user finished, the
// automatic-updates switch (stored for the page, not acted on here) and
// whether anonymous usage data and crash reports may be sent. Read once at
// start; changed only by a save that was written.
//
// The file is five lines the application writes itself; reading it takes
// hand edits kindly (CRLF, byte-order marks, spaces around "=", unknown or
// malformed lines skipped, the last good line of a key wins). The page
// sends the settings as a strict JSON object, or an array of two to four
// values in the same order.
//
// Plain values and pure functions: any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace desktop::ui_settings {

inline constexpr std::string_view kFileName = "desktop-app.ini";

// "system" (follow the computer) and the page's languages.
inline constexpr std::array<std::string_view, 18> kLanguages = {
    "system", "en", "pt-BR", "pt-PT", "es-419", "es-ES", "de", "fr", "it",
    "nl",     "sv", "da",    "nb",    "fi",     "pl",    "ja", "ko", "zh-Hant"};

bool is_language(std::string_view language);

struct UiSettings {
  std::string language = "system";
  std::uint32_t introduction_completed_version = 0;
  bool update_automatically = true;
  bool share_usage_data = true;

  // The file's settings; a missing, unreadable or non-UTF-8 file gives the
  // defaults.
  static UiSettings load(const std::filesystem::path& path);
  static UiSettings parse(std::string_view text);
  // The file's five lines.
  std::string text() const;

  // {"language", "introductionCompletedVersion", "updateAutomatically",
  // "shareUsageData"}, in this order.
  nlohmann::ordered_json to_json() const;
  // What the page sent, checked strictly: the refusal names the field
  // (missing, unknown, of another type). `parse_page` reads the JSON text
  // first, refusing a repeated field.
  static base::Result<UiSettings, std::string> from_page(const nlohmann::json& value);
  static base::Result<UiSettings, std::string> parse_page(std::string_view json_text);

  bool operator==(const UiSettings&) const = default;
};

}  // namespace desktop::ui_settings
