#include <string>
#include <string_view>

#include "desktop/crash/scrub.hpp"

namespace desktop::crash::scrub {
namespace {

using nlohmann::json;

// A member of an object; null when `parent` is no object or lacks it.
json* member(json& parent, std::string_view key) {
  if (!parent.is_object()) return nullptr;
  const auto it = parent.find(key);
  return it == parent.end() ? nullptr : &*it;
}

// The list of a list field: the protocol writes it bare or as {"values": […]}.
json* values_of(json* field) {
  if (field == nullptr) return nullptr;
  if (field->is_array()) return field;
  json* values = member(*field, "values");
  return values != nullptr && values->is_array() ? values : nullptr;
}

class Walk {
 public:
  explicit Walk(const Scrubber& scrubber) : scrubber_(scrubber) {}

  void scrub(json& parent, std::string_view key) const {
    if (json* v = member(parent, key); v != nullptr && v->is_string())
      *v = scrubber_.text(v->get_ref<const std::string&>());
  }
  void cut_and_scrub(json& parent, std::string_view key) const {
    if (json* v = member(parent, key); v != nullptr && v->is_string())
      *v = scrubber_.text(file_name(v->get_ref<const std::string&>()));
  }
  // Keeps the field, of its type, without content.
  static void empty(json& parent, std::string_view key) {
    if (json* v = member(parent, key)) v->clear();
  }
  static void remove(json& parent, std::string_view key) {
    if (parent.is_object()) parent.erase(std::string(key));
  }
  void stacktraces(json& parent) const {
    scrubber_.stacktrace(member(parent, "stacktrace"));
    scrubber_.stacktrace(member(parent, "raw_stacktrace"));
  }

  void exception(json& e) const {
    for (const char* key : {"type", "value", "module"}) scrub(e, key);
    stacktraces(e);
    if (json* mechanism = member(e, "mechanism"); mechanism != nullptr && mechanism->is_object()) {
      scrub(*mechanism, "description");
      empty(*mechanism, "data");
    }
  }

  void image(json& image) const {
    const json* kind = member(image, "type");
    if (kind == nullptr || !kind->is_string()) return;
    if (*kind == "apple") {
      cut_and_scrub(image, "name");
    } else if (*kind == "symbolic" || *kind == "pe") {
      // "code_file" is the documented name of the image's file, "name" its
      // older one; an image may carry either. Native reports of a Windows
      // record call their images "pe".
      for (const char* key : {"name", "code_file", "debug_file"}) cut_and_scrub(image, key);
    }
  }

  // Only the operating system's context stays, with its name and version.
  static void contexts(json& contexts) {
    if (!contexts.is_object()) {
      contexts.clear();
      return;
    }
    json os = json::object();
    if (json* found = member(contexts, "os"); found != nullptr && found->is_object()) {
      const json* kind = member(*found, "type");
      if (kind != nullptr && *kind == "os") {
        for (const char* key : {"type", "name", "version"}) {
          if (json* v = member(*found, key)) os[key] = std::move(*v);
        }
      }
    }
    contexts = json::object();
    if (!os.empty()) contexts["os"] = std::move(os);
  }

 private:
  const Scrubber& scrubber_;
};

}  // namespace

void Scrubber::stacktrace(nlohmann::json* trace) const {
  if (trace == nullptr || !trace->is_object()) return;
  const Walk walk(*this);
  Walk::empty(*trace, "registers");
  json* frames = member(*trace, "frames");
  if (frames == nullptr || !frames->is_array()) return;
  for (auto& frame : *frames) {
    for (const char* key : {"function", "symbol", "module", "filename", "abs_path"}) walk.scrub(frame, key);
    walk.cut_and_scrub(frame, "package");
    for (const char* key : {"pre_context", "post_context", "vars"}) Walk::empty(frame, key);
    Walk::remove(frame, "context_line");
  }
}

nlohmann::json scrub_event(nlohmann::json event, const Scrubber& scrubber) {
  if (!event.is_object()) return event;
  const Walk walk(scrubber);

  for (const char* key : {"message", "culprit", "transaction", "logger"}) walk.scrub(event, key);
  // The message may also come in the log entry's object form; both carry
  // the text twice, as written and as formatted.
  for (const char* key : {"message", "logentry"}) {
    if (json* entry = member(event, key); entry != nullptr && entry->is_object()) {
      walk.scrub(*entry, "message");
      walk.scrub(*entry, "formatted");
      Walk::empty(*entry, "params");
    }
  }
  if (json* exceptions = values_of(member(event, "exception"))) {
    for (auto& e : *exceptions) walk.exception(e);
  }
  scrubber.stacktrace(member(event, "stacktrace"));
  if (json* threads = values_of(member(event, "threads"))) {
    for (auto& thread : *threads) {
      walk.scrub(thread, "name");
      walk.stacktraces(thread);
    }
  }
  if (json* debug_meta = member(event, "debug_meta")) {
    if (json* images = member(*debug_meta, "images"); images != nullptr && images->is_array()) {
      for (auto& image : *images) walk.image(image);
    }
  }
  for (const char* key : {"template", "server_name", "user", "request"}) Walk::remove(event, key);
  for (const char* key : {"breadcrumbs", "tags", "extra", "modules"}) Walk::empty(event, key);
  if (json* contexts = member(event, "contexts")) Walk::contexts(*contexts);
  if (json* fingerprint = member(event, "fingerprint"); fingerprint != nullptr && fingerprint->is_array()) {
    for (auto& entry : *fingerprint) {
      if (entry.is_string()) entry = scrubber.text(entry.get_ref<const std::string&>());
    }
  }
  return event;
}

}  // namespace desktop::crash::scrub
