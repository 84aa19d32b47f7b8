// The update marker is left by an installer and read once at start: an
// accepted marker names two valid versions, and its outcome follows from
// them alone.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "host_app/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto started = host_app::update::StartedUpdate::parse(text);
  if (!started) return 0;
  FUZZ_CHECK(host_app::update::is_version(started->from));
  FUZZ_CHECK(host_app::update::is_version(started->to));

  using Kind = host_app::update::StartResult::Kind;
  const auto updated = host_app::update::result_at_start(*started, started->to);
  FUZZ_CHECK(updated && updated->kind == Kind::Updated && updated->version == started->to);
  const auto stayed = host_app::update::result_at_start(*started, started->from);
  FUZZ_CHECK(stayed && stayed->version == started->to &&
             (stayed->kind == Kind::NotInstalled || started->from == started->to));
  return 0;
}
