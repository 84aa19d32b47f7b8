/*
 * Table-driven tests that pin down the calendar's range and its day arithmetic. Dates are built
 * from numbers, from text and from a count of days since 1970, and each input at a limit sits
 * beside one just past it. The last test feeds a fixed clock to the calendar object, so no result
 * depends on the day the tests run.
 */
#include "host_core/calendar.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace host_core::calendar {
namespace {

TEST(Date, MakeChecksTheCalendar) {
  struct Case {
    const char* name;
    unsigned y, m, d;
    bool valid;
  };
  const Case kCases[] = {
      {"first day", 1, 1, 1, true},          {"last day", 9999, 12, 31, true},
      {"year 0", 0, 1, 1, false},            {"year 10000", 10000, 1, 1, false},
      {"month 0", 2024, 0, 1, false},        {"month 13", 2024, 13, 1, false},
      {"day 0", 2024, 1, 0, false},          {"April 31", 2024, 4, 31, false},
      {"leap February 29", 2024, 2, 29, true}, {"common February 29", 2023, 2, 29, false},
      {"century not leap", 1900, 2, 29, false}, {"400th year leap", 2000, 2, 29, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Date::make(static_cast<std::uint16_t>(c.y), static_cast<std::uint8_t>(c.m),
                         static_cast<std::uint8_t>(c.d))
                  .has_value(),
              c.valid)
        << c.name;
  }
}

TEST(Date, ParseAndText) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The accepted form is exactly ten bytes with zero-padded fields. The last row is eleven bytes
  // long, and its final character is a digit in Unicode but not in ASCII.
  const Case kCases[] = {
      {"2024-02-29", true},  {"0001-01-01", true},   {"9999-12-31", true},
      {"2023-02-29", false}, {"2024-2-29", false},   {"2024/02/29", false},
      {"2024-02-29 ", false}, {"0000-01-01", false}, {"2024-13-01", false},
      {"2024-0a-01", false}, {"+024-01-01", false},  {"", false},
      {"2024-01-0\xd9\xa1", false},  // an Arabic-Indic digit, two bytes
  };
  for (const auto& c : kCases) {
    auto d = Date::parse(c.text);
    EXPECT_EQ(d.has_value(), c.valid) << c.text;
    if (d) {
      // Valid input must come back byte for byte, so parsing and printing are checked against each
      // other.
      EXPECT_EQ(d->text(), c.text);
    }
  }
}

TEST(Date, FromUnixDays) {
  struct Case {
    std::int64_t days;
    std::optional<std::string_view> want;
  };
  // Day 11,017 checks the 400-year rule: 2000-01-01 is day 10,957, and 31 + 29 days later is March
  // 1 only if 2000 is a leap year. The 64-bit extremes must be refused, not wrapped into range.
  const Case kCases[] = {
      {0, "1970-01-01"},
      {-1, "1969-12-31"},
      {11'017, "2000-03-01"},
      {19'782, "2024-02-29"},
      {-719'162, "0001-01-01"},
      {-719'163, std::nullopt},
      {2'932'896, "9999-12-31"},
      {2'932'897, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  for (const auto& c : kCases) {
    auto d = Date::from_unix_days(c.days);
    // ASSERT rather than EXPECT: a mismatch leaves the test here, before an empty `want` could be
    // dereferenced below.
    ASSERT_EQ(d.has_value(), c.want.has_value()) << c.days;
    if (d) {
      EXPECT_EQ(d->text(), *c.want) << c.days;
    }
  }
}

TEST(UtcCalendar, TodayFromTheClock) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    system_clock::time_point now;
    std::string_view want;
  };
  // Part of a day is cut off: 86,399 s is still day 0, and noon of day 19,782 gives that day.
  const Case kCases[] = {
      {"epoch", system_clock::time_point{}, "1970-01-01"},
      {"before 1970 reads as the epoch", system_clock::time_point{} - hours(24 * 400), "1970-01-01"},
      {"last second of a day", system_clock::time_point{} + seconds(86'399), "1970-01-01"},
      {"a later day", system_clock::time_point{} + seconds(19'782LL * 86'400 + 43'200), "2024-02-29"},
  };
  for (const auto& c : kCases) {
    UtcCalendar cal([&] { return c.now; });
    EXPECT_EQ(cal.today().text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace host_core::calendar
