/*
 * Checks the settings parser, the address built for each region, the text compiled into this
 * build, and the identifier type UsageId. Parser and identifier tests run through tables that pair
 * an input with the wanted value, or with nullopt where the input must be refused. The test of the
 * compiled-in text depends on how the build was configured; the others use fixed inputs.
 */
#include "usage_analytics/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "usage_analytics/usage_id.hpp"

namespace usage_analytics {
namespace {

// Exactly 32 digits, the length the parser demands; the refused tokens below differ from it by a
// digit too few, a digit too many or a g.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

TEST(ParseSettings, RegionAndTokenExactly) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<AnalyticsSettings> want;
  };
  // Both arguments are raw JSON, so text values must bring their own quotes. That lets the cases
  // also pass null or a number.
  const auto with = [](std::string region, std::string token) {
    return R"({"region":)" + region + R"(,"token":)" + token + "}";
  };
  const std::string tok = "\"" + std::string(kToken) + "\"";
  const Case kCases[] = {
      {"eu", with("\"eu\"", tok), AnalyticsSettings{std::string(kToken), Region::Eu}},
      {"us", with("\"us\"", tok), AnalyticsSettings{std::string(kToken), Region::Default}},
      {"in", with("\"in\"", tok), AnalyticsSettings{std::string(kToken), Region::India}},
      {"capital token kept", with("\"eu\"", "\"0123456789ABCDEF0123456789ABCDEF\""),
       AnalyticsSettings{"0123456789ABCDEF0123456789ABCDEF", Region::Eu}},
      {"extra members", R"({"$comment":"x","mixpanelProjectId":1,"region":"eu","token":)" + tok + "}",
       AnalyticsSettings{std::string(kToken), Region::Eu}},
      {"region EU", with("\"EU\"", tok), std::nullopt},
      {"region null", with("null", tok), std::nullopt},
      {"region missing", R"({"token":)" + tok + "}", std::nullopt},
      {"region a number", with("1", tok), std::nullopt},
      {"token 31 digits", with("\"eu\"", "\"0123456789abcdef0123456789abcde\""), std::nullopt},
      {"token 33 digits", with("\"eu\"", "\"0123456789abcdef0123456789abcdef0\""), std::nullopt},
      {"token with g", with("\"eu\"", "\"0123456789abcdef0123456789abcdeg\""), std::nullopt},
      {"token null", with("\"eu\"", "null"), std::nullopt},
      {"not JSON", "region=eu", std::nullopt},
      {"not an object", "[]", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(parse_settings(c.text), c.want) << c.name;
}

TEST(TrackUrl, OneHostPerRegion) {
  EXPECT_EQ(track_url(Region::Default), "https://api.mixpanel.com/track?ip=1&verbose=1");
  EXPECT_EQ(track_url(Region::Eu), "https://api-eu.mixpanel.com/track?ip=1&verbose=1");
  EXPECT_EQ(track_url(Region::India), "https://api-in.mixpanel.com/track?ip=1&verbose=1");
}

// The compiled-in text: four members over several lines, region "eu"; this
// build's token (none unless the build set one) decides whether it parses.
TEST(EmbeddedSettings, FormAndDefault) {
  const auto text = embedded_settings_text();
  // Looks for the raw line with its indent and line feeds, which a parsed value could no longer
  // show.
  EXPECT_NE(text.find("\n  \"region\": \"eu\",\n"), std::string_view::npos) << text;
  // ordered_json keeps the members as written; plain json would sort the keys and hide their order
  // in the text.
  const auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  ASSERT_TRUE(value.is_object()) << text;
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"$comment", "mixpanelProjectId", "region", "token"}));
  // The macro tells whether this build was given a token; the text must parse in exactly that
  // case.
  EXPECT_EQ(embedded_settings().has_value(), SIDEWELL_ANALYTICS_TOKEN_SET == 1);
  if (auto s = embedded_settings()) {
    EXPECT_EQ(s->region, Region::Eu);
  } else {
    EXPECT_TRUE(value["token"].is_null());
  }
}

TEST(UsageId, FromRandomBytes) {
  struct Case {
    std::array<std::uint8_t, 16> bytes;
    std::string_view want;
  };
  std::array<std::uint8_t, 16> ff;
  // With all bits set, the expected text shows which bits are overwritten: the seventh byte
  // becomes 4f and the ninth bf, the version and variant marks of a random UUID.
  ff.fill(0xFF);
  const Case kCases[] = {
      {{}, "00000000-0000-4000-8000-000000000000"},
      {ff, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "00010203-0405-4607-8809-0a0b0c0d0e0f"},
  };
  for (const auto& c : kCases) {
    const auto id = UsageId::from_random_bytes(c.bytes);
    EXPECT_EQ(id.text(), c.want);
    // Text made from random bytes must be accepted by the parser and give an equal identifier.
    EXPECT_EQ(UsageId::parse(id.text()), id);
  }
}

// Only the dashed form of version 4 is accepted, with blanks trimmed and capitals lowered. The
// digit after the third dash carries the variant: 8 and b pass, c does not.
TEST(UsageId, Parse) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::string_view> want;
  };
  const Case kCases[] = {
      {"trimmed and lowered", " 00010203-0405-4607-8809-0A0B0C0D0E0F \n",
       "00010203-0405-4607-8809-0a0b0c0d0e0f"},
      {"variant b", "00010203-0405-4607-b809-0a0b0c0d0e0f", "00010203-0405-4607-b809-0a0b0c0d0e0f"},
      {"without dashes", "000102030405460788090a0b0c0d0e0f", std::nullopt},
      {"in braces", "{00010203-0405-4607-8809-0a0b0c0d0e0f}", std::nullopt},
      {"version 1", "00010203-0405-1607-8809-0a0b0c0d0e0f", std::nullopt},
      {"variant c", "00010203-0405-4607-c809-0a0b0c0d0e0f", std::nullopt},
      {"dash misplaced", "0001020-30405-4607-8809-0a0b0c0d0e0f", std::nullopt},
      {"not hex", "0001020g-0405-4607-8809-0a0b0c0d0e0f", std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", " \n", std::nullopt},
  };
  for (const auto& c : kCases) {
    const auto id = UsageId::parse(c.text);
    // ASSERT stops the test on a mismatch, so the want dereferenced below is known to hold a
    // value.
    ASSERT_EQ(id.has_value(), c.want.has_value()) << c.name;
    if (id) {
      EXPECT_EQ(id->text(), *c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace usage_analytics
