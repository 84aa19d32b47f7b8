#pragma once
// The system's calendar date (Gregorian, years 1 to 9999) with its text form
// "YYYY-MM-DD", and the interface that tells today's date.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace host_core::calendar {

// Only valid dates exist: every way of making one checks year, month and day.
class Date {
 public:
  static std::optional<Date> make(std::uint16_t year, std::uint8_t month, std::uint8_t day);

  // Exactly "YYYY-MM-DD" in ASCII digits, forming a valid date.
  static std::optional<Date> parse(std::string_view text);

  // The date `days` after 1970-01-01 (before it when negative); none outside
  // years 1 to 9999.
  static std::optional<Date> from_unix_days(std::int64_t days);

  std::uint16_t year() const { return year_; }
  std::uint8_t month() const { return month_; }
  std::uint8_t day() const { return day_; }

  // "1970-01-01": four, two and two digits, zero-padded.
  std::string text() const;

  friend auto operator<=>(const Date&, const Date&) = default;

 private:
  Date(std::uint16_t year, std::uint8_t month, std::uint8_t day)
      : year_(year), month_(month), day_(day) {}

  std::uint16_t year_;
  std::uint8_t month_;
  std::uint8_t day_;
};

bool is_leap_year(std::uint32_t year);
std::uint8_t days_in_month(std::uint32_t year, std::uint8_t month);

class Calendar {
 public:
  virtual ~Calendar() = default;
  virtual Date today() = 0;
};

// Today in UTC from the system clock; a clock set before 1970 reads as
// 1970-01-01. The clock is injectable so tests can set it.
class UtcCalendar final : public Calendar {
 public:
  using SystemNow = std::function<std::chrono::system_clock::time_point()>;

  UtcCalendar();
  explicit UtcCalendar(SystemNow now);

  Date today() override;

 private:
  SystemNow now_;
};

}  // namespace host_core::calendar
