/*
 * Turns the compiled-in JSON text into a region and a token, and a region into the address events
 * are posted to. Both members must pass their checks or the caller gets nothing, so a result never
 * holds a half-read setting.
 */
#include "usage_analytics/settings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace usage_analytics {
namespace {

// Made at configure time from embedded_settings.json.in.
constexpr std::string_view kEmbedded =
#include "usage_analytics/embedded_settings.inc"
    ;

// Takes a plain char and compares ranges, so negative char values are fine, unlike with
// std::isxdigit.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string track_url(Region region) {
  std::string_view host = "api.mixpanel.com";
  if (region == Region::Eu) host = "api-eu.mixpanel.com";
  if (region == Region::India) host = "api-in.mixpanel.com";
  return fmt::format("https://{}/track?ip=1&verbose=1", host);
}

std::optional<AnalyticsSettings> parse_settings(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which the object check turns
  // away.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto region = value.find("region");
  if (region == value.end() || !region->is_string()) return std::nullopt;
  AnalyticsSettings settings;
  const auto& r = region->get_ref<const std::string&>();
  if (r == "us") {
    settings.region = Region::Default;
  } else if (r == "eu") {
    settings.region = Region::Eu;
  } else if (r == "in") {
    settings.region = Region::India;
  } else {
    // The match is exact, so "EU" ends here too.
    return std::nullopt;
  }
  const auto token = value.find("token");
  if (token == value.end() || !token->is_string()) return std::nullopt;
  const auto& t = token->get_ref<const std::string&>();
  // Length and digits are checked without trimming or lowering; capitals stay as written.
  if (t.size() != 32 || !std::all_of(t.begin(), t.end(), is_hex)) return std::nullopt;
  settings.token = t;
  return settings;
}

std::string_view embedded_settings_text() { return kEmbedded; }

std::optional<AnalyticsSettings> embedded_settings() { return parse_settings(kEmbedded); }

}  // namespace usage_analytics
