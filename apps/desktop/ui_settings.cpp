#include "desktop/ui_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "base/utf8.hpp"
#include "desktop/bridge.hpp"
#include "base/file.hpp"

namespace desktop::ui_settings {
namespace {

using nlohmann::json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Larger than any file the application writes; a bigger one is not ours.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

std::string_view trimmed(std::string_view line) {
  line = base::utf8::trim_white_space(line);
  while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  return base::utf8::trim_white_space(line);
}

std::optional<std::uint32_t> version_number(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : value) {
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::optional<bool> flag(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

constexpr std::array<std::string_view, 4> kKeys = {"language", "introductionCompletedVersion",
                                                   "updateAutomatically", "shareUsageData"};

std::string type_error(std::string_view key, std::string_view wanted) {
  return fmt::format("settings: \"{}\" must be {}", key, wanted);
}

// One value of the page's settings into its field.
base::Result<void, std::string> take(UiSettings& out, std::size_t index, const json& value) {
  const std::string_view key = kKeys[index];
  switch (index) {
    case 0:
      if (!value.is_string()) return base::Err{type_error(key, "a string")};
      out.language = value.get<std::string>();
      return base::ok;
    case 1:
      // Whole numbers only: a fraction, a negative number or one past 32 bits is refused.
      if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) ||
          value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return base::Err{type_error(key, "a whole number from 0 to 4294967295")};
      out.introduction_completed_version = static_cast<std::uint32_t>(value.get<std::uint64_t>());
      return base::ok;
    default:
      if (!value.is_boolean()) return base::Err{type_error(key, "true or false")};
      (index == 2 ? out.update_automatically : out.share_usage_data) = value.get<bool>();
      return base::ok;
  }
}

}  // namespace

bool is_language(std::string_view language) {
  return std::find(kLanguages.begin(), kLanguages.end(), language) != kLanguages.end();
}

UiSettings UiSettings::load(const std::filesystem::path& path) {
  auto text = base::read_file(path, kMaxFileBytes);
  if (!text.ok() || !base::utf8::is_valid(*text)) return UiSettings{};
  return parse(*text);
}

UiSettings UiSettings::parse(std::string_view text) {
  UiSettings out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trimmed(line);
    if (line.empty() || line.starts_with('#')) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::utf8::trim_white_space(line.substr(0, eq));
    const std::string_view value = base::utf8::trim_white_space(line.substr(eq + 1));
    if (key == "language") {
      if (is_language(value)) out.language = std::string(value);
    } else if (key == "introduction_completed_version") {
      if (const auto n = version_number(value)) out.introduction_completed_version = *n;
    } else if (key == "update_automatically") {
      if (const auto b = flag(value)) out.update_automatically = *b;
    } else if (key == "share_usage_data") {
      if (const auto b = flag(value)) out.share_usage_data = *b;
    }
  }
  return out;
}

std::string UiSettings::text() const {
  return fmt::format(
      "# Sidewell desktop app settings, written by the app.\n"
      "language={}\n"
      "introduction_completed_version={}\n"
      "update_automatically={}\n"
      "share_usage_data={}\n",
      language, introduction_completed_version, update_automatically, share_usage_data);
}

nlohmann::ordered_json UiSettings::to_json() const {
  return {{"language", language},
          {"introductionCompletedVersion", introduction_completed_version},
          {"updateAutomatically", update_automatically},
          {"shareUsageData", share_usage_data}};
}

base::Result<UiSettings, std::string> UiSettings::parse_page(std::string_view json_text) {
  auto parsed = bridge::parse_strict(json_text);
  if (!parsed.ok()) {
    switch (parsed.error().kind) {
      case bridge::StrictError::Kind::RepeatedKey:
        return base::Err{fmt::format("settings: repeated field \"{}\"", parsed.error().text)};
      case bridge::StrictError::Kind::TooDeep:
        return base::Err{fmt::format("settings: nested more than {} deep", bridge::kMaxDepth)};
      case bridge::StrictError::Kind::NotJson: break;
    }
    return base::Err{fmt::format("settings: not JSON: {}", parsed.error().text)};
  }
  return from_page(*parsed);
}

base::Result<UiSettings, std::string> UiSettings::from_page(const nlohmann::json& value) {
  UiSettings out;
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      const auto at = std::find(kKeys.begin(), kKeys.end(), key);
      if (at == kKeys.end()) return base::Err{fmt::format("settings: unknown field \"{}\"", key)};
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      const auto it = value.find(std::string(kKeys[i]));
      if (it == value.end()) {
        if (i < 2) return base::Err{fmt::format("settings: missing field \"{}\"", kKeys[i])};
        continue;
      }
      if (auto taken = take(out, i, *it); !taken.ok()) return base::Err{taken.error()};
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() < 2 || value.size() > 4)
      return base::Err{fmt::format("settings: an array of 2 to 4 values, not {}", value.size())};
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto taken = take(out, i, value[i]); !taken.ok()) return base::Err{taken.error()};
    return out;
  }
  return base::Err{std::string("settings: not an object")};
}

}  // namespace desktop::ui_settings
