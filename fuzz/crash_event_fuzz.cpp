// Any JSON as a crash event through the event walk: it never throws, keeps
// an object an object, and what a report never carries is gone: the user,
// the request, the server name and the template; every frame's source line;
// every stack trace's registers and every breadcrumb, tag, extra value and
// module are emptied; only the operating system's context can remain.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/crash/scrub.hpp"
#include "fuzz_check.hpp"

namespace {

using nlohmann::json;

const json* member(const json& parent, const char* key) {
  if (!parent.is_object()) return nullptr;
  const auto it = parent.find(key);
  return it == parent.end() ? nullptr : &*it;
}

const json* values_of(const json* field) {
  if (field == nullptr) return nullptr;
  if (field->is_array()) return field;
  const json* values = member(*field, "values");
  return values != nullptr && values->is_array() ? values : nullptr;
}

// Absent, or the empty value of its type ({}, [], "", 0, false, null).
bool empty_or_absent(const json* v) { return v == nullptr || *v == json(v->type()); }

void check_trace(const json* trace) {
  if (trace == nullptr || !trace->is_object()) return;
  FUZZ_CHECK(empty_or_absent(member(*trace, "registers")));
  const json* frames = member(*trace, "frames");
  if (frames == nullptr || !frames->is_array()) return;
  for (const auto& frame : *frames) {
    FUZZ_CHECK(member(frame, "context_line") == nullptr);
    for (const char* key : {"pre_context", "post_context", "vars"}) FUZZ_CHECK(empty_or_absent(member(frame, key)));
  }
}

void check_traces_of(const json& owner) {
  check_trace(member(owner, "stacktrace"));
  check_trace(member(owner, "raw_stacktrace"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto scrubber = [] {
    const desktop::crash::scrub::Environment env = [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return "/Users/alice";
      return std::nullopt;
    };
    const std::vector<std::string> hosts = {"mac", "mac.lan"};
    return desktop::crash::scrub::Scrubber::create(desktop::crash::scrub::candidates_of(env, hosts));
  }();
  json event = json::parse(data, data + size, nullptr, false);
  if (event.is_discarded()) return 0;
  const bool was_object = event.is_object();
  const json out = desktop::crash::scrub::scrub_event(std::move(event), scrubber);
  FUZZ_CHECK(out.is_object() == was_object);
  if (!was_object) return 0;

  for (const char* key : {"template", "server_name", "user", "request"}) FUZZ_CHECK(member(out, key) == nullptr);
  for (const char* key : {"breadcrumbs", "tags", "extra", "modules"}) FUZZ_CHECK(empty_or_absent(member(out, key)));
  if (const json* contexts = member(out, "contexts")) {
    if (contexts->is_object()) {
      FUZZ_CHECK(contexts->size() <= 1);
      if (const json* os = member(*contexts, "os")) {
        FUZZ_CHECK(os->is_object() && os->value("type", json()) == "os");
        for (const auto& [key, value] : os->items()) FUZZ_CHECK(key == "type" || key == "name" || key == "version");
      }
    } else {
      FUZZ_CHECK(empty_or_absent(contexts));
    }
  }
  check_trace(member(out, "stacktrace"));
  for (const char* list : {"exception", "threads"}) {
    if (const json* items = values_of(member(out, list))) {
      for (const auto& item : *items) check_traces_of(item);
    }
  }
  return 0;
}
