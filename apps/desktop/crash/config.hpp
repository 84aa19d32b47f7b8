#pragma once
// The reporting address compiled into the program: the build setting
// SIDEWELL_SENTRY_DSN, written into the embedded settings at configure time.
// Empty by default: the settings then say null and crash reporting never
// starts.

#include <optional>
#include <string_view>

#include "desktop/crash/sentry.hpp"

namespace desktop::crash::config {

// The embedded settings: a JSON object with "$comment" and "sentryDsn".
std::string_view embedded_settings_text();

// The address of settings of that form: the "sentryDsn" text trimmed, when it
// parses as an https address without a secret key; none for anything else.
std::optional<sentry::Dsn> dsn_of_settings(std::string_view settings_text);

// The address of this build, if it has one.
std::optional<sentry::Dsn> embedded_dsn();

}  // namespace desktop::crash::config
