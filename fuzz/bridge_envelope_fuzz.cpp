// The page bridge's envelopes come from the page: whatever `decode`
// accepts is a call with an object of arguments that writes back to an
// envelope `decode` reads as the same call; everything else is refused
// with a text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/bridge.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto call = desktop::bridge::decode(text);
  if (!call.ok()) {
    FUZZ_CHECK(!call.error().empty());
    return 0;
  }
  FUZZ_CHECK(call.value().args.is_object());
  const nlohmann::json again{{"v", 1}, {"cmd", call.value().cmd}, {"args", call.value().args}};
  const auto redecoded = desktop::bridge::decode(again.dump());
  FUZZ_CHECK(redecoded.ok() && redecoded.value() == call.value());
  return 0;
}
