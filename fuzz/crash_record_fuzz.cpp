// Any bytes as a pending crash record (as they are, and cut or padded to the
// record's size): the reader refuses or gives a record within the format's
// limits whose names are safe text, and its native crash event is built.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "desktop/crash/record.hpp"
#include "desktop/crash/report.hpp"
#include "fuzz_check.hpp"

namespace {

namespace record = desktop::crash::record;

bool safe_name(const std::string& name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '+' ||
           c == '-' || c == '.' || c == '_';
  });
}

void check(std::span<const std::uint8_t> bytes) {
  const auto r = record::parse(bytes);
  if (!r) return;
  FUZZ_CHECK(bytes.size() == record::kRecordBytes);
  FUZZ_CHECK(r->frames.size() >= 1 && r->frames.size() <= record::kMaxFrames);
  FUZZ_CHECK(r->modules.size() <= record::kMaxModules);
  FUZZ_CHECK(r->os == record::kOsWindows || r->os == record::kOsMacos);
  FUZZ_CHECK(r->arch == record::kArchX86_64 || r->arch == record::kArchArm64);
  FUZZ_CHECK(safe_name(r->version) && r->version.size() <= 3 * record::kVersionBytes);
  for (const auto& m : r->modules) FUZZ_CHECK(safe_name(m.name) && safe_name(m.debug_name));

  const auto event = desktop::crash::report::native_event(*r, "testers");
  const auto& e = event.at("exception").at("values").at(0);
  FUZZ_CHECK(e.at("type") == desktop::crash::report::signal_name(r->signal));
  FUZZ_CHECK(e.at("value").get<std::string>().starts_with("native crash in "));
  FUZZ_CHECK(e.at("stacktrace").at("frames").size() == r->frames.size());
  FUZZ_CHECK(event.at("debug_meta").at("images").size() == r->modules.size());
  (void)event.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check(bytes);
  std::vector<std::uint8_t> whole(record::kRecordBytes, 0);
  std::copy_n(data, std::min(size, whole.size()), whole.begin());
  check(whole);
  return 0;
}
