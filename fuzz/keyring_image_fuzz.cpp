// The keyring image as the keychain may hand it back: damaged, cut or foreign.
// Whatever decodes must encode to the very same bytes.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "transport/secure/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteSpan image(data, size);
  auto decoded = transport::secure::store::decode(image);
  if (!decoded.ok()) return 0;
  const auto again = transport::secure::store::encode(decoded->identity, decoded->peers);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
