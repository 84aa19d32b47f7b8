#pragma once
// Which project of the analytics service the events go to and in which
// region. The settings text is compiled in at configure time from the cache
// values SIDEWELL_MIXPANEL_TOKEN and SIDEWELL_MIXPANEL_PROJECT_ID; both are
// empty by default, the token is then null and nothing is ever sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace usage_analytics {

// The region of the service's data centre.
enum class Region : std::uint8_t {
  Default,  // "us"
  Eu,       // "eu"
  India,    // "in"
};

// "https://HOST/track?ip=1&verbose=1" with the region's ingestion host.
std::string track_url(Region region);

struct AnalyticsSettings {
  std::string token;  // 32 hexadecimal digits, as written
  Region region = Region::Default;

  bool operator==(const AnalyticsSettings&) const = default;
};

// Reads a settings object: "region" exactly "us", "eu" or "in"; "token"
// exactly 32 hexadecimal digits; other members ignored. Nothing otherwise.
std::optional<AnalyticsSettings> parse_settings(std::string_view text);

// The settings text compiled into this program.
std::string_view embedded_settings_text();
// parse_settings of the compiled-in text.
std::optional<AnalyticsSettings> embedded_settings();

}  // namespace usage_analytics
