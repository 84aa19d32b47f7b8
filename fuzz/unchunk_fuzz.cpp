// Random bytes as a chunked HTTP/1.1 body: decoding never reads past the
// input, and what it gives is no longer than the input.

#include <cstddef>
#include <cstdint>

#include "account/http.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteSpan body(data, size);
  const auto decoded = account::http::unchunk(body);
  if (decoded) FUZZ_CHECK(decoded->size() <= size);
  return 0;
}
