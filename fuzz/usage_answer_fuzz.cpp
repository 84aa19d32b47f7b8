// Random answers of the analytics service: the first two bytes are the
// status, the rest the body. Judging never throws; a refusal always says why.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "usage_analytics/upload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const auto a = usage_analytics::answer(status, base::ByteSpan(data + 2, size - 2));
  if (a.outcome == usage_analytics::Answer::Outcome::Refused) FUZZ_CHECK(!a.message.empty());
  if (a.outcome == usage_analytics::Answer::Outcome::Accepted) FUZZ_CHECK(status == 200);
  return 0;
}
