// Random text as the usage queue file: reading never throws, keeps at most
// 500 events, and what it writes back reads as the same queue and writes the
// same text again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "usage_analytics/queue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto queue = usage_analytics::Queue::from_lines(text);
  FUZZ_CHECK(queue.size() <= usage_analytics::kMaxQueued);
  const std::string lines = queue.to_lines();
  const auto again = usage_analytics::Queue::from_lines(lines);
  FUZZ_CHECK(again.size() == queue.size());
  FUZZ_CHECK(again.to_lines() == lines);
  return 0;
}
