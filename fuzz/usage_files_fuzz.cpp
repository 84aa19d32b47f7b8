// Random text as the usage identifier file and as "usage-state.ini": an
// identifier read is exactly what random bytes could have made, and reads
// back as itself; the state file's reading never throws.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "desktop/usage.hpp"
#include "fuzz_check.hpp"
#include "usage_analytics/usage_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto id = usage_analytics::UsageId::parse(text)) {
    FUZZ_CHECK(id->text().size() == 36);
    FUZZ_CHECK(usage_analytics::UsageId::parse(id->text()) == id);
    std::string digits = id->text();
    std::erase(digits, '-');
    const auto raw = base::from_hex(digits);
    FUZZ_CHECK(raw && raw->size() == 16);
    std::array<std::uint8_t, 16> bytes{};
    std::copy(raw->begin(), raw->end(), bytes.begin());
    FUZZ_CHECK(usage_analytics::UsageId::from_random_bytes(bytes) == *id);
  }
  const auto opening = desktop::usage::read_opening(text, "2026-01-01");
  if (opening == desktop::usage::Opening::RecordedToday)
    FUZZ_CHECK(text.find("2026-01-01") != std::string_view::npos);
  return 0;
}
