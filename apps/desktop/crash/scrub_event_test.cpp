#include <gtest/gtest.h>

#include "desktop/crash/scrub.hpp"

namespace desktop::crash::scrub {
namespace {

using nlohmann::json;

Scrubber alices_mac() {
  const Environment env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return "/Users/alice";
    return std::nullopt;
  };
  const std::vector<std::string> hosts = {"mac", "mac.lan"};
  return Scrubber::create(candidates_of(env, hosts));
}

TEST(ScrubEvent, OneEventInTheExpectedEventOut) {
  const json event = json::parse(R"({
    "event_id": "5a4f1a8cbd0e4e8a9a3c6d1e2f3a4b5c", "level": "fatal", "platform": "native",
    "timestamp": 1767225600, "release": "kivora@0.1.2", "environment": "testers",
    "sdk": {"name": "kivora", "version": "0.1.2"},
    "message": "panic at /Users/alice/src/main.rs",
    "logentry": {"message": "crashed for alice", "params": ["alice", 1]},
    "culprit": "alice's thing", "transaction": "send to 10.0.0.1", "logger": "mac.lan",
    "exception": {"values": [{
      "type": "Panic", "value": "opened /Users/alice/Library/x", "module": "alice", "thread_id": 7,
      "stacktrace": {"registers": {"rip": "0x1"}, "frames": [{
        "function": "f alice", "symbol": "s", "module": "m", "package": "/Users/alice/bin/sidewell",
        "filename": "a.rs", "abs_path": "/Users/alice/src/a.rs", "lineno": 10, "colno": 2,
        "in_app": true, "instruction_addr": "0x7f2c", "pre_context": ["x"], "context_line": "let alice",
        "post_context": ["y"], "vars": {"name": "alice"}}]},
      "raw_stacktrace": {"frames": [{"package": "/usr/lib/", "instruction_addr": "0x10"}]},
      "mechanism": {"type": "panic", "handled": false, "description": "alice's mistake",
                    "data": {"k": "v"}, "help_link": "https://kivora.example/help", "synthetic": false,
                    "meta": {"signal": {"number": 6}}}}]},
    "threads": {"values": [{"id": 1, "crashed": true, "current": true, "name": "alice's thread",
                            "stacktrace": {"frames": [{"function": "mac.lan"}]}}]},
    "stacktrace": {"frames": [{"filename": "/Users/alice/x.rs"}]},
    "debug_meta": {"images": [
      {"type": "apple", "name": "/Users/alice/lib/alice.dylib", "image_addr": "0x1000"},
      {"type": "symbolic", "name": "/Users/alice/bin/sidewell", "debug_file": "/Users/alice/bin/sidewell.dSYM",
       "debug_id": "00112233-4455-6677-8899-aabbccddeeff", "image_addr": "0x4000"},
      {"type": "symbolic", "code_file": "C:\\Users\\alice\\app.exe"},
      {"type": "symbolic", "code_file": "/usr/lib/libz.1.dylib"},
      {"type": "proguard", "uuid": "0d0e0f00-0000-0000-0000-000000000000", "name": "/Users/alice/p"},
      {"type": "wasm", "code_file": "/Users/alice/w.wasm"}]},
    "template": {"filename": "/Users/alice/t.html"}, "server_name": "mac.lan", "user": {"id": "alice"},
    "request": {"url": "https://kivora.example/alice"},
    "breadcrumbs": {"values": [{"message": "alice"}]}, "tags": {"host": "mac"}, "extra": {"a": 1},
    "modules": {"libalice": "1.0"},
    "contexts": {"os": {"type": "os", "name": "macOS", "version": "14.5", "build": "23F79",
                        "kernel_version": "Darwin 23.5.0", "rooted": false, "host": "mac.lan"},
                 "device": {"type": "device", "model": "Mac"}, "app": {"type": "app"}},
    "fingerprint": ["{{ default }}", "alice"]
  })");
  const json expected = json::parse(R"({
    "event_id": "5a4f1a8cbd0e4e8a9a3c6d1e2f3a4b5c", "level": "fatal", "platform": "native",
    "timestamp": 1767225600, "release": "kivora@0.1.2", "environment": "testers",
    "sdk": {"name": "kivora", "version": "0.1.2"},
    "message": "panic at ~/src/main.rs",
    "logentry": {"message": "crashed for <user>", "params": []},
    "culprit": "<user>'s thing", "transaction": "send to <ip>", "logger": "<computer>",
    "exception": {"values": [{
      "type": "Panic", "value": "opened ~/Library/x", "module": "<user>", "thread_id": 7,
      "stacktrace": {"registers": {}, "frames": [{
        "function": "f <user>", "symbol": "s", "module": "m", "package": "sidewell",
        "filename": "a.rs", "abs_path": "~/src/a.rs", "lineno": 10, "colno": 2,
        "in_app": true, "instruction_addr": "0x7f2c", "pre_context": [],
        "post_context": [], "vars": {}}]},
      "raw_stacktrace": {"frames": [{"package": "", "instruction_addr": "0x10"}]},
      "mechanism": {"type": "panic", "handled": false, "description": "<user>'s mistake",
                    "data": {}, "help_link": "https://kivora.example/help", "synthetic": false,
                    "meta": {"signal": {"number": 6}}}}]},
    "threads": {"values": [{"id": 1, "crashed": true, "current": true, "name": "<user>'s thread",
                            "stacktrace": {"frames": [{"function": "<computer>"}]}}]},
    "stacktrace": {"frames": [{"filename": "~/x.rs"}]},
    "debug_meta": {"images": [
      {"type": "apple", "name": "<user>.dylib", "image_addr": "0x1000"},
      {"type": "symbolic", "name": "sidewell", "debug_file": "sidewell.dSYM",
       "debug_id": "00112233-4455-6677-8899-aabbccddeeff", "image_addr": "0x4000"},
      {"type": "symbolic", "code_file": "app.exe"},
      {"type": "symbolic", "code_file": "libz.1.dylib"},
      {"type": "proguard", "uuid": "0d0e0f00-0000-0000-0000-000000000000", "name": "/Users/alice/p"},
      {"type": "wasm", "code_file": "/Users/alice/w.wasm"}]},
    "breadcrumbs": {}, "tags": {}, "extra": {}, "modules": {},
    "contexts": {"os": {"type": "os", "name": "macOS", "version": "14.5"}},
    "fingerprint": ["{{ default }}", "<user>"]
  })");
  EXPECT_EQ(scrub_event(event, alices_mac()), expected) << scrub_event(event, alices_mac()).dump(1);
}

TEST(ScrubEvent, FieldByField) {
  struct Case {
    const char* what;
    const char* event;
    const char* becomes;
  };
  const Case kCases[] = {
      {"only top-level texts when there are no traces",
       R"({"message": "alice", "level": "error", "user": {"id": 1}})",
       R"({"message": "<user>", "level": "error"})"},
      {"exceptions and threads as bare lists",
       R"({"exception": [{"type": "T", "value": "/Users/alice"}], "threads": [{"name": "alice"}]})",
       R"({"exception": [{"type": "T", "value": "~"}], "threads": [{"name": "<user>"}]})"},
      {"an os entry of another type goes", R"({"contexts": {"os": {"type": "device", "name": "x"}}})",
       R"({"contexts": {}})"},
      {"an os entry without its type goes", R"({"contexts": {"os": {"name": "macOS", "version": "1"}}})",
       R"({"contexts": {}})"},
      {"an os entry that is no object goes", R"({"contexts": {"os": "macOS", "app": {"type": "app"}}})",
       R"({"contexts": {}})"},
      {"contexts that are no map are emptied", R"({"contexts": ["alice"]})", R"({"contexts": []})"},
      {"a symbolic image without a debug file keeps it absent",
       R"({"debug_meta": {"images": [{"type": "symbolic", "name": "/a/b/alice"}]}})",
       R"({"debug_meta": {"images": [{"type": "symbolic", "name": "<user>"}]}})"},
      {"a pe image, an object-form message and a formatted log entry",
       R"({"debug_meta": {"images": [{"type": "pe", "code_file": "C:\\Users\\alice\\app.exe",
                                      "debug_file": "C:\\Users\\alice\\app.pdb", "name": "/Users/alice/app"}]},
           "message": {"formatted": "opened /Users/alice/x for alice", "message": "opened %s for %s",
                       "params": ["/Users/alice/x", "alice"]},
           "logentry": {"message": "for %s", "formatted": "for alice", "params": ["alice"]}})",
       R"({"debug_meta": {"images": [{"type": "pe", "code_file": "app.exe", "debug_file": "app.pdb",
                                      "name": "app"}]},
           "message": {"formatted": "opened ~/x for <user>", "message": "opened %s for %s", "params": []},
           "logentry": {"message": "for %s", "formatted": "for <user>", "params": []}})"},
      {"an image without a kind is not touched", R"({"debug_meta": {"images": [{"name": "/Users/alice/x"}]}})",
       R"({"debug_meta": {"images": [{"name": "/Users/alice/x"}]}})"},
      {"fields of other types are left or emptied, never thrown over",
       R"({"message": 5, "logentry": "alice", "exception": "alice", "threads": 3, "stacktrace": "alice",
           "debug_meta": [1], "fingerprint": "alice", "tags": "alice", "extra": 7, "breadcrumbs": [1],
           "request": null, "template": 1})",
       R"({"message": 5, "logentry": "alice", "exception": "alice", "threads": 3, "stacktrace": "alice",
           "debug_meta": [1], "fingerprint": "alice", "tags": "", "extra": 0, "breadcrumbs": []})"},
      {"entries of other types in lists",
       R"({"exception": {"values": [1, "x", null, {"stacktrace": [1], "mechanism": "m"}]},
           "stacktrace": {"frames": [1, "alice", {"package": 3, "vars": "alice"}], "registers": [1]},
           "fingerprint": ["alice", 2], "debug_meta": {"images": [1, {"type": 2}]}})",
       R"({"exception": {"values": [1, "x", null, {"stacktrace": [1], "mechanism": "m"}]},
           "stacktrace": {"frames": [1, "alice", {"package": 3, "vars": ""}], "registers": []},
           "fingerprint": ["<user>", 2], "debug_meta": {"images": [1, {"type": 2}]}})"},
  };
  const auto scrubber = alices_mac();
  for (const auto& c : kCases) {
    const json event = json::parse(c.event);
    EXPECT_EQ(scrub_event(event, scrubber), json::parse(c.becomes)) << c.what;
  }
  // An event that is no object is given back as it came.
  for (const json& odd : {json::array({"alice"}), json("alice"), json()}) EXPECT_EQ(scrub_event(odd, scrubber), odd);
}

}  // namespace
}  // namespace desktop::crash::scrub
