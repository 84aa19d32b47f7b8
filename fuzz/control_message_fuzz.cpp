// decode_message on hostile bodies. Whatever decodes must encode back to the
// very same bytes: the body layout has one form per message.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "protocol/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace protocol::control;
  const std::span<const std::uint8_t> body(data, size);
  auto decoded = decode_message(body);
  if (!decoded.ok()) {
    FUZZ_CHECK(!decoded.error().text().empty());
    return 0;
  }
  base::Bytes again;
  FUZZ_CHECK(encode_into(*decoded, again).ok());
  FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), body.begin()));
  auto twice = decode_message(again);
  FUZZ_CHECK(twice.ok() && *twice == *decoded);
  return 0;
}
