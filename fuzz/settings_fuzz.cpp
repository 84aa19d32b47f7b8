// settings.ini is read back from disk, where anything may have been left:
// whatever is read must write out in a form that reads the same, and the
// same settings must always write the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "host_app/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = host_app::files::Settings::parse(text);
  FUZZ_CHECK(read.orientations.size() + read.profiles.size() <= 2 * host_app::files::kMaxSettingsDevices);

  const std::string written = read.to_text();
  FUZZ_CHECK(base::utf8::is_valid(written));
  const auto again = host_app::files::Settings::parse(written);
  FUZZ_CHECK(again == read);
  FUZZ_CHECK(again.to_text() == written);
  return 0;
}
