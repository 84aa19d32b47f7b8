/*
 * Builds calendar dates from numbers, text or a count of days, and tells today's date in UTC. Text
 * and day counts are first split into year, month and day, then pass through Date::make, which
 * holds the range checks. The day arithmetic counts years from 1 March, so that a leap day falls
 * at the end of a year. UtcCalendar feeds it whole days from its clock.
 */
#include "host_core/calendar.hpp"

#include <fmt/format.h>

#include <limits>

namespace host_core::calendar {

namespace {

// Days from 0000-03-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr std::int64_t kEpochShift = 719'468;
constexpr std::int64_t kDaysPerEra = 146'097;  // 400 years

// Floor division, for day counts before the shifted epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division truncates toward zero, so -1 / 146'097 gives 0; the correction makes it -1, which
  // keeps the day within the era from going negative.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Empty text gives 0 and overflow is not checked; parse() passes two or four characters, so at
// most 9999.
std::optional<unsigned> digits(std::string_view text) {
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

}  // namespace

bool is_leap_year(std::uint32_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

std::uint8_t days_in_month(std::uint32_t year, std::uint8_t month) {
  switch (month) {
    case 4: case 6: case 9: case 11:
      return 30;
    case 2:
      return is_leap_year(year) ? 29 : 28;
    // Also reached for a month outside 1 to 12, so make() checks the month first.
    default:
      return 31;
  }
}

std::optional<Date> Date::make(std::uint16_t year, std::uint8_t month, std::uint8_t day) {
  if (year < 1 || year > 9999) return std::nullopt;
  if (month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
  return Date(year, month, day);
}

std::optional<Date> Date::parse(std::string_view text) {
  // Every byte is checked as an ASCII digit or hyphen, so a multi-byte
  // character can never pass for part of a date.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = digits(text.substr(0, 4));
  auto m = digits(text.substr(5, 2));
  auto d = digits(text.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  return make(static_cast<std::uint16_t>(*y), static_cast<std::uint8_t>(*m),
              static_cast<std::uint8_t>(*d));
}

std::optional<Date> Date::from_unix_days(std::int64_t days) {
  // Keeps the addition below from overflowing.
  if (days > std::numeric_limits<std::int64_t>::max() - kEpochShift) return std::nullopt;
  const std::int64_t z = days + kEpochShift;
  const std::int64_t era = floor_div(z, kDaysPerEra);
  const std::int64_t doe = z - era * kDaysPerEra;                          // [0, 146096]
  // Takes out the leap days before dividing by 365. For 1970-01-01, doe is 135'080, so (135'080 -
  // 92 + 3 - 0) / 365 gives 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);        // [0, 365]
  // Months from March follow a 153-day pattern per five months. Day 306 gives mp 10, which is
  // January, day 1, and so belongs to the next calendar year.
  const std::int64_t mp = (5 * doy + 2) / 153;                             // March = 0
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // era is at most about 2^64 / 146097, so this product cannot overflow.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Must precede the casts, which would wrap a large year into a valid one.
  if (year < 1 || year > 9999) return std::nullopt;
  return make(static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month),
              static_cast<std::uint8_t>(day));
}

std::string Date::text() const { return fmt::format("{:04}-{:02}-{:02}", year_, month_, day_); }

UtcCalendar::UtcCalendar() : UtcCalendar([] { return std::chrono::system_clock::now(); }) {}

UtcCalendar::UtcCalendar(SystemNow now) : now_(std::move(now)) {}

Date UtcCalendar::today() {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  std::int64_t secs = duration_cast<seconds>(now_().time_since_epoch()).count();
  if (secs < 0) secs = 0;
  // Yields nothing once the clock is past year 9999; today() then falls back to 1970-01-01.
  if (auto d = Date::from_unix_days(secs / 86'400)) return *d;
  return *Date::make(1970, 1, 1);
}

}  // namespace host_core::calendar
