// decode_datagram on hostile bytes. Whatever decodes must encode back to the
// very same bytes, and payloads must lie inside the received datagram.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "fuzz_check.hpp"
#include "protocol/video.hpp"

namespace {

// Compares the end pointers too, so a part that stops exactly at the end of the datagram passes,
// as does an empty one there.
bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace protocol::video;
  const std::span<const std::uint8_t> bytes(data, size);
  auto decoded = decode_datagram(bytes);
  if (!decoded.ok()) {
    // A refusal is accepted only with a non-empty error text.
    FUZZ_CHECK(!decoded.error().text().empty());
    return 0;
  }
  FUZZ_CHECK(size <= kMaxDatagram);
  if (auto* f = std::get_if<Fragment>(&decoded->body)) FUZZ_CHECK(inside(f->payload, bytes));
  if (auto* p = std::get_if<Parity>(&decoded->body)) FUZZ_CHECK(inside(p->payload, bytes));

  base::Bytes again;
  FUZZ_CHECK(encode_datagram(*decoded, again).ok());
  // std::equal gets no end for `bytes`, so the sizes must be compared first; && then keeps it from
  // reading past the input.
  FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), bytes.begin()));
  auto twice = decode_datagram(again);
  // `again` is a separate buffer, so this equality cannot rest on payload addresses.
  FUZZ_CHECK(twice.ok() && *twice == *decoded);
  return 0;
}
