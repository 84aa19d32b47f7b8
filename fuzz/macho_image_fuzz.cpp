// Any bytes as a loaded Mach-O image's header: nothing is read past them, and
// an image described has a name without folders of at most 64 bytes, the
// address it was given and the size of its __TEXT segment.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "desktop/crash/macho.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input, so reading past it is a finding.
  const std::vector<std::uint8_t> image(data, data + size);
  constexpr std::uint64_t kAt = 0x1'0000'0000;
  const auto info = desktop::crash::macho::module_info(image, kAt);
  (void)desktop::crash::macho::is_executable(image);
  if (!info) return 0;
  FUZZ_CHECK(info->address == kAt);
  const std::size_t name_bytes = strnlen(info->name.data(), info->name.size());
  for (std::size_t i = 0; i < name_bytes; ++i) FUZZ_CHECK(info->name[i] != '/' && info->name[i] != '\\');
  FUZZ_CHECK(info->debug_name[0] == '\0' && info->extra == 0);
  return 0;
}
