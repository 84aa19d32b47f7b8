// Any bytes as the crash reports' day-count file: the reading never fails,
// a count it finds is written in the text, and the line the worker writes
// with that count reads back as it.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/crash/transport.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kToday = 20438;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::uint64_t count = desktop::crash::transport::posts_today(text, kToday);
  if (count != 0) {
    FUZZ_CHECK(text.find(std::to_string(count)) != std::string_view::npos);
    FUZZ_CHECK(text.find(std::to_string(kToday)) != std::string_view::npos);
  }
  FUZZ_CHECK(desktop::crash::transport::posts_today(fmt::format("{} {}\n", kToday, count), kToday) == count);
  FUZZ_CHECK(desktop::crash::transport::posts_today(fmt::format("{} {}\n", kToday + 1, count), kToday) == 0);
  return 0;
}
