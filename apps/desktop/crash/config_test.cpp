// The compiled-in reporting address.

#include "desktop/crash/config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace desktop::crash::config {
namespace {

TEST(EmbeddedDsn, OnlyAnHttpsAddressWithoutASecretKey) {
  struct Case {
    const char* settings;
    std::optional<std::string> host;  // of the address taken; none: no address
  };
  const Case cases[] = {
      {R"({"sentryDsn": "https://PUB@reports.kivora.example/42"})", "reports.kivora.example"},
      {R"({"sentryDsn": "  https://PUB@reports.kivora.example/42 \n"})", "reports.kivora.example"},
      {R"({"$comment": "x", "sentryDsn": null})", std::nullopt},
      {R"({"sentryDsn": "   "})", std::nullopt},
      {R"({"sentryDsn": "http://PUB@reports.kivora.example/42"})", std::nullopt},
      {R"({"sentryDsn": "https://PUB:SECRET@reports.kivora.example/42"})", std::nullopt},
      {R"({"sentryDsn": "reports.kivora.example"})", std::nullopt},
      {R"({"sentryDsn": 42})", std::nullopt},
      {R"({"dsn": "https://PUB@reports.kivora.example/42"})", std::nullopt},
      {R"(["https://PUB@reports.kivora.example/42"])", std::nullopt},
      {R"({"sentryDsn": "https://PUB@reports.kivora.example/42")", std::nullopt},  // cut short
  };
  for (const auto& c : cases) {
    const auto dsn = dsn_of_settings(c.settings);
    ASSERT_EQ(dsn.has_value(), c.host.has_value()) << c.settings;
    if (dsn) {
      EXPECT_EQ(dsn->host(), *c.host) << c.settings;
    }
  }
}

TEST(EmbeddedDsn, ThisBuildsSettings) {
  const auto settings = nlohmann::json::parse(embedded_settings_text(), nullptr, false);
  ASSERT_TRUE(settings.is_object());
  EXPECT_TRUE(settings.contains("$comment"));
  ASSERT_TRUE(settings.contains("sentryDsn"));
  EXPECT_EQ(embedded_dsn().has_value(), SIDEWELL_SENTRY_DSN_SET == 1);
  if (SIDEWELL_SENTRY_DSN_SET == 0) {
    EXPECT_TRUE(settings["sentryDsn"].is_null());
  }
}

}  // namespace
}  // namespace desktop::crash::config
