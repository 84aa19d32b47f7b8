/*
 * Builds the JSON events for two kinds of crash. A native crash comes as a parsed record that
 * brings its own modules, so native_event makes the whole event in one go. A panic starts with
 * panic_event, which knows only addresses; add_images can then look them up in the running process
 * and fill in packages and debug images. Addresses travel inside the event as hex text, written by
 * address_text and read back by address_of. Both routes share the module search, the own-code test
 * and debug_image, and no state is kept between calls.
 */
#include "desktop/crash/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "desktop/crash/sentry.hpp"

namespace desktop::crash::report {
namespace {

using nlohmann::json;

// The last second the system clock can hold (in 2262 with nanoseconds); a
// record's time past it (a broken file) is shown as that.
constexpr auto kLatestSecond = static_cast<std::uint64_t>(
    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::time_point::max()).time_since_epoch().count());

// The program's own images are named after it.
constexpr std::string_view kOwnPrefix = "sidewell";

std::string address_text(std::uint64_t address) { return fmt::format("0x{:x}", address); }

// Gives nothing for a frame of another shape instead of throwing, so one odd frame does not stop
// the others from getting their images.
std::optional<std::uint64_t> address_of(const json& frame) {
  if (!frame.is_object()) return std::nullopt;
  const auto it = frame.find("instruction_addr");
  if (it == frame.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  // The shortest address has three characters, as in "0x0". The prefix is checked here because
  // from_chars does not accept it in base 16.
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
  // The error covers a missing digit and a value beyond 64 bits; the end check refuses leftovers,
  // as in "0x12zz".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first match wins if images overlap. The pointer leads into the caller's modules and is good
// only until that storage changes.
const record::Module* containing(std::span<const record::Module> modules, std::uint64_t address) {
  for (const auto& m : modules) {
    if (m.contains(address)) return &m;
  }
  return nullptr;
}

bool own_code(const record::Module& module) { return module.name.starts_with(kOwnPrefix); }

// "00112233-4455-6677-8899-aabbccddeeff"
std::string uuid_text(const record::Uuid& uuid) {
  // The 16 bytes give 32 digits, cut into 8, 4, 4, 4 and 12. They are taken in stored order, with
  // no swapping of GUID fields.
  const std::string hex = base::to_hex(uuid);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// The frames of every exception that has a stack trace, in order.
template <typename Visit>
void each_frame(json& event, Visit&& visit) {
  // Uses find at each level because indexing with a key would insert it when absent. A missing or
  // mistyped part is skipped, and visit gets a reference, so it can edit the frame in place.
  const auto exception = event.find("exception");
  if (exception == event.end() || !exception->is_object()) return;
  const auto values = exception->find("values");
  if (values == exception->end() || !values->is_array()) return;
  for (auto& e : *values) {
    if (!e.is_object()) continue;
    const auto trace = e.find("stacktrace");
    if (trace == e.end() || !trace->is_object()) continue;
    const auto list = trace->find("frames");
    if (list == trace->end() || !list->is_array()) continue;
    for (auto& frame : *list) visit(frame);
  }
}

}  // namespace

std::string signal_name(std::uint32_t signal) {
  // Fixed numbers instead of the system's macros, because their meaning differs between platforms:
  // 10 is SIGBUS on macOS but SIGUSR1 on Linux.
  switch (signal) {
    case 4: return "SIGILL";
    case 5: return "SIGTRAP";
    case 6: return "SIGABRT";
    case 7: return "SIGEMT";
    case 8: return "SIGFPE";
    case 10: return "SIGBUS";
    case 11: return "SIGSEGV";
    case 12: return "SIGSYS";
    default: return fmt::format("signal {}", signal);
  }
}

record::Module module_of(const record::ModuleInfo& info) {
  const auto bytes = [](const std::array<char, record::kNameBytes>& field) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(field.data()), field.size());
  };
  record::Module m;
  // The same cleaning that parse applies, so an image of the running process and one from a record
  // end up with names of the same form.
  m.name = record::read_name(bytes(info.name));
  m.debug_name = record::read_name(bytes(info.debug_name));
  m.address = info.address;
  m.size = info.size;
  m.uuid = info.uuid;
  m.extra = info.extra;
  return m;
}

json frames(std::span<const std::uint64_t> innermost_first, std::span<const record::Module> modules) {
  json out = json::array();
  // Walks backwards to turn the order around: 0x7f2c, 0x5123 comes out as 0x5123, 0x7f2c, with the
  // crash last. An address outside all modules keeps its place with the address alone.
  for (auto it = innermost_first.rbegin(); it != innermost_first.rend(); ++it) {
    json frame = {{"instruction_addr", address_text(*it)}};
    if (const auto* m = containing(modules, *it)) {
      frame["package"] = m->name;
      frame["in_app"] = own_code(*m);
    }
    out.push_back(std::move(frame));
  }
  return out;
}

json debug_image(const record::Module& module, std::uint8_t os, std::uint8_t arch) {
  json image = {
      {"type", os == record::kOsWindows ? "pe" : "symbolic"},
      {"code_file", module.name},
      {"arch", arch == record::kArchX86_64 ? "x86_64" : "arm64"},
      {"image_addr", address_text(module.address)},
      {"image_size", module.size},
      {"image_vmaddr", address_text(0)},
  };
  if (os == record::kOsWindows) {
    // A Windows image is known by its PDB (GUID and age) and by its time
    // stamp and size.
    const auto age = static_cast<std::uint32_t>(module.extra);
    // One 64-bit field carries both numbers: 0x6543210000000001 splits into time stamp 0x65432100
    // and age 1.
    const auto stamp = static_cast<std::uint32_t>(module.extra >> 32);
    image["debug_id"] = fmt::format("{}-{:x}", uuid_text(module.uuid), age);
    // The stamp is padded to eight digits, so the place where the size begins is fixed. Stamp
    // 0x65432100 with size 0x9000 gives "654321009000".
    image["code_id"] = fmt::format("{:08X}{:x}", stamp, module.size);
    if (!module.debug_name.empty()) image["debug_file"] = module.debug_name;
  } else {
    // Both ids come from the same UUID, once with dashes and once as plain hex.
    image["debug_id"] = uuid_text(module.uuid);
    image["code_id"] = base::to_hex(module.uuid);
  }
  return image;
}

json native_event(const record::Record& record, std::string_view environment) {
  const std::string type = signal_name(record.signal);
  // The first frame is the crash itself. A record from parse has at least one, but a Record built
  // otherwise may have none, and then 0 is looked up.
  const std::uint64_t crash_at = record.frames.empty() ? 0 : record.frames.front();
  const auto* site_module = containing(record.modules, crash_at);
  // The offset from the module's start stays the same wherever the image was loaded: a crash at
  // 0x7f2c in a module at 0x4000 reads as its name and "+0x3f2c".
  const std::string site = site_module != nullptr
                               ? fmt::format("{}+0x{:x}", site_module->name, crash_at - site_module->address)
                               : std::string(kUnknownModule);

  json images = json::array();
  for (const auto& m : record.modules) images.push_back(debug_image(m, record.os, record.arch));
  // The limit has to come before the conversion, since a larger number of seconds would overflow
  // the clock's finer unit.
  const auto seconds = static_cast<std::int64_t>(std::min(record.time, kLatestSecond));
  const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  // In this brace syntax a list of pairs that start with a string becomes an object and other
  // lists become arrays. The extra braces after "values" therefore make an array with one
  // exception; dropping them would change the shape.
  return {
      {"level", "fatal"},
      {"platform", "native"},
      {"timestamp", sentry::timestamp_text(time)},
      {"release", "kivora@" + record.version},
      {"environment", environment},
      {"exception",
       {{"values",
         {{{"type", type},
           {"value", fmt::format("native crash in {} (signal {}, address 0x{:x})", site, record.signal,
                                 record.address)},
           {"stacktrace", {{"frames", frames(record.frames, record.modules)}}},
           {"mechanism",
            {{"type", "signalhandler"},
             {"handled", false},
             {"meta", {{"signal", {{"number", record.signal}, {"name", type}}}}}}}}}}}},
      {"debug_meta", {{"images", std::move(images)}}},
  };
}

json panic_event(std::string_view message, const std::optional<std::string>& location,
                 const std::optional<std::string>& thread, std::span<const std::uint64_t> outermost_first) {
  std::string value(message);
  if (location) value += fmt::format(" (at {})", *location);
  if (thread) value += fmt::format(" [thread {}]", *thread);
  json exception = {
      {"type", "panic"},
      {"value", std::move(value)},
      {"mechanism", {{"type", "panic"}, {"handled", false}}},
  };
  // Without addresses the "stacktrace" key is left out altogether, and each_frame passes over such
  // an exception.
  if (!outermost_first.empty()) {
    json list = json::array();
    // These addresses already run from outermost to innermost, so unlike in frames() nothing is
    // reversed.
    for (const auto a : outermost_first) list.push_back({{"instruction_addr", address_text(a)}});
    exception["stacktrace"] = {{"frames", std::move(list)}};
  }
  return {{"level", "fatal"}, {"exception", {{"values", json::array({std::move(exception)})}}}};
}

void add_images(json& event, std::uint8_t os, const ModuleFor& module_for) {
  if (!event.is_object()) return;
  std::vector<record::Module> collected;
  // The first pass gathers each image once. Checking the collected ones before calling module_for
  // means that further frames in the same image cost no new lookup.
  each_frame(event, [&](json& frame) {
    const auto address = address_of(frame);
    if (!address || containing(collected, *address) != nullptr) return;
    if (const auto info = module_for(*address)) collected.push_back(module_of(*info));
  });
  // A second pass, because the pointers from containing are used only once the vector has stopped
  // growing; a push_back could move its elements.
  each_frame(event, [&](json& frame) {
    const auto address = address_of(frame);
    if (!address) return;
    const auto* m = containing(collected, *address);
    if (m == nullptr) return;
    frame["package"] = m->name;
    // A mark that the frame already has is kept, while the package is overwritten.
    if (!frame.contains("in_app")) frame["in_app"] = own_code(*m);
  });
  // Leaves before the indexing below, which would otherwise add an empty "debug_meta" to the
  // event.
  if (collected.empty()) return;
  json& meta = event["debug_meta"];
  // A key that was absent is null at this point and becomes an object. Images already listed stay,
  // and the new ones follow them.
  if (!meta.is_object()) meta = json::object();
  json& images = meta["images"];
  if (!images.is_array()) images = json::array();
  for (const auto& m : collected) images.push_back(debug_image(m, os, record::kArchX86_64));
}

}  // namespace desktop::crash::report
