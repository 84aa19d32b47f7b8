#include "desktop/crash/config.hpp"

#include <nlohmann/json.hpp>

namespace desktop::crash::config {
namespace {

// Made at configure time from embedded_settings.inc.in.
constexpr std::string_view kEmbedded =
#include "desktop/crash/embedded_settings.inc"
    ;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string_view embedded_settings_text() { return kEmbedded; }

std::optional<sentry::Dsn> dsn_of_settings(std::string_view settings_text) {
  const auto settings = nlohmann::json::parse(settings_text, nullptr, /*allow_exceptions=*/false);
  if (!settings.is_object()) return std::nullopt;
  const auto it = settings.find("sentryDsn");
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  const std::string_view text = trim(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  auto dsn = sentry::Dsn::parse(text);
  if (!dsn.ok() || dsn->scheme() != "https" || dsn->secret_key()) return std::nullopt;
  return std::move(*dsn);
}

std::optional<sentry::Dsn> embedded_dsn() { return dsn_of_settings(kEmbedded); }

}  // namespace desktop::crash::config
