// A launch agent's property list may be edited by hand: reading its
// program never fails badly, and a program written by the application is
// read back as itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "desktop/sign_in.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto program = desktop::sign_in::launch_agent_program(text);
  if (program) FUZZ_CHECK(program->size() <= text.size());

  // The input as a program path: what the application writes, it reads back.
  const std::string path = base::utf8::to_valid(text);
  if (path.empty() || path.find('\0') != std::string::npos) return 0;
  const auto written = desktop::sign_in::launch_agent_program(desktop::sign_in::Entry{}.text(path));
  FUZZ_CHECK(written == path);
  return 0;
}
