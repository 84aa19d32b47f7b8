// The state text the updater counts sessions in: never more than the
// sessions the text can hold, never 0 for a text it cannot read.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/updater.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int count = desktop::updater::active_sessions(text);
  FUZZ_CHECK(count >= 0);
  const auto value = nlohmann::json::parse(text, nullptr, false);
  const auto others = value.is_object() ? value.find("otherSessions") : value.end();
  if (value.is_discarded() || !value.is_object() || others == value.end() || !others->is_array()) {
    FUZZ_CHECK(count == 1);
  } else {
    FUZZ_CHECK(static_cast<std::size_t>(count) <= others->size() + 1);
  }
  return 0;
}
