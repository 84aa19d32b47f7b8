#include "desktop/crash/reporting.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/panic.hpp"
#include "base/stack.hpp"
#include "base/thread.hpp"
#include "desktop/crash/transport.hpp"
#include "desktop/platform/crash_handler.hpp"

namespace desktop::crash {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPanicFlush = 2s;
constexpr std::size_t kMaxPanicFrames = 128;

// Set while this thread holds a scrubber's write lock.
thread_local bool t_writing_scrubber = false;
// Set while this thread reports a panic: a panic inside the report is not
// reported again.
thread_local bool t_reporting_panic = false;

struct HookTarget {
  std::mutex mutex;
  std::shared_ptr<Active> active;  // guarded by mutex
};

// Never destroyed: a panic may come while static objects are torn down.
HookTarget& hook_target() {
  static HookTarget* const target = new HookTarget;
  return *target;
}

std::shared_ptr<Active> current_target() {
  auto& target = hook_target();
  std::lock_guard lock(target.mutex);
  return target.active;
}

void report_panic(const Active& active, const base::PanicInfo& info) {
  std::optional<std::string> location;
  if (info.location != nullptr)
    location = fmt::format("{}:{}:{}", info.location->file_name(), info.location->line(), info.location->column());
  const auto thread = base::thread_name();
  if (active.note_panic) active.note_panic();

  // From the failing call on: the hook's own frames would only hide it.
  std::array<std::uintptr_t, kMaxPanicFrames> raw{};
  const std::size_t n = base::capture_stack(raw, info.return_address);
  std::vector<std::uint64_t> outermost_first(raw.rend() - static_cast<std::ptrdiff_t>(n), raw.rend());

  auto event = report::panic_event(info.message, location, thread, outermost_first);
  if (active.module_for) report::add_images(event, active.os, active.module_for);
  active.client->capture_event(std::move(event));
  active.client->flush(kPanicFlush);
}

void on_panic(const base::PanicInfo& info) {
  if (base::thread_name() == transport::kThreadName) return;  // that thread cannot post its own report
  if (t_reporting_panic) return;
  t_reporting_panic = true;
  if (const auto active = current_target()) report_panic(*active, info);
  t_reporting_panic = false;
}

// The texts at a path of nested keys.
const json* at(const json& value, std::initializer_list<const char*> keys) {
  const json* v = &value;
  for (const char* key : keys) {
    if (!v->is_object()) return nullptr;
    const auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

void add_text(std::vector<scrub::LearnedName>& out, const json* value, std::string_view word) {
  if (value != nullptr && value->is_string()) out.push_back({value->get<std::string>(), std::string(word)});
}

void add_each(std::vector<scrub::LearnedName>& out, const json& state, const char* list,
              std::initializer_list<const char*> keys) {
  const json* items = at(state, {list});
  if (items == nullptr || !items->is_array()) return;
  for (const auto& item : *items) {
    for (const char* key : keys) add_text(out, at(item, {key}), "<device>");
  }
}

}  // namespace

// ---- The scrubber ----------------------------------------------------

void SharedScrubber::write(const std::function<void(scrub::Scrubber&)>& change) {
  std::unique_lock lock(mutex_);
  struct Mark {
    Mark() { t_writing_scrubber = true; }
    ~Mark() { t_writing_scrubber = false; }
  } mark;
  change(scrubber_);
}

json SharedScrubber::scrub(json event) const {
  if (t_writing_scrubber) return nullptr;
  std::shared_lock lock(mutex_);
  return scrub::scrub_event(std::move(event), scrubber_);
}

std::vector<scrub::LearnedName> names_of_state(const json& state) {
  std::vector<scrub::LearnedName> out;
  add_text(out, at(state, {"hostName"}), "<computer>");
  add_text(out, at(state, {"network", "name"}), "<network>");
  add_text(out, at(state, {"pairing", "forDevice"}), "<device>");
  add_text(out, at(state, {"orientationPrompt", "device"}), "<device>");
  if (const json* code = at(state, {"pairing", "code"}); code != nullptr && code->is_string()) {
    std::string joined = code->get<std::string>();
    out.push_back({joined, "<code>"});
    std::erase(joined, ' ');
    out.push_back({std::move(joined), "<code>"});
  }
  add_text(out, at(state, {"session", "device"}), "<device>");
  add_text(out, at(state, {"session", "displayName"}), "<device>");
  add_each(out, state, "otherSessions", {"device", "displayName"});
  add_each(out, state, "devices", {"name", "displayName", "nickname"});
  add_each(out, state, "paired", {"name", "displayName", "nickname"});
  return out;
}

// ---- The native handler ----------------------------------------------

Native Native::platform() {
  Native n;
  n.arm = [](const fs::path& record, std::string_view version) { return platform::crash::arm(record, version); };
  n.disarm = platform::crash::disarm;
  n.module_for = platform::crash::module_for;
  n.note_panic = platform::crash::note_panic;
  n.os = record::kOsMacos;
  n.catch_panics = true;
  return n;
}

// ---- The panic hook --------------------------------------------------

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto previous = std::make_shared<const base::PanicHook>(base::take_panic_hook());
    base::set_panic_hook([previous](const base::PanicInfo& info) {
      on_panic(info);
      (*previous)(info);
    });
  });
}

void set_hook_target(std::shared_ptr<Active> active) {
  auto& target = hook_target();
  std::shared_ptr<Active> replaced;
  {
    std::lock_guard lock(target.mutex);
    replaced = std::exchange(target.active, std::move(active));
  }
}

// ---- The controller --------------------------------------------------

std::unique_ptr<CrashReporting> CrashReporting::create(Setup setup) {
  return std::unique_ptr<CrashReporting>(new CrashReporting(std::move(setup)));
}

CrashReporting::CrashReporting(Setup setup)
    : setup_(std::move(setup)), scrubber_(std::make_shared<SharedScrubber>(std::move(setup_.scrubber))) {}

CrashReporting::~CrashReporting() = default;

void CrashReporting::log(std::string_view line) const {
  if (setup_.log) setup_.log(line);
}

void CrashReporting::start(bool sharing) {
  if (setup_.dsn && !setup_.debug_build) {
    set_enabled(sharing);
    return;
  }
  log(setup_.debug_build ? kDebugBuild : kNotConfigured);
  delete_pending();
}

void CrashReporting::set_enabled(bool on) {
  std::lock_guard lock(switch_mutex_);
  if (on && setup_.dsn && !setup_.debug_build)
    switch_on();
  else
    switch_off();
}

void CrashReporting::switch_off() {
  std::shared_ptr<Active> active;
  {
    std::lock_guard lock(slot_mutex_);
    active.swap(active_);
  }
  if (!active) {
    delete_pending();
    return;
  }
  if (setup_.native.disarm) setup_.native.disarm();
  if (setup_.native.catch_panics) set_hook_target(nullptr);
  // Queued reports are discarded; a post in flight completes on its thread.
  active->client->close(0ms);
  log(kTurnedOff);
  active.reset();
  delete_pending();
}

void CrashReporting::switch_on() {
  {
    std::lock_guard lock(slot_mutex_);
    if (active_) return;
  }
  const std::string user_agent = "kivora/" + setup_.version;
  auto transport = transport::HttpTransport::start(
      *setup_.dsn, user_agent, setup_.http(), setup_.log,
      transport::DailyLimit::system(setup_.folder / transport::kDayCountFile));
  const OsInfo os = setup_.os_info ? setup_.os_info() : OsInfo{};

  // The before-send step: this system's os context, then the scrubber.
  auto before_send = [scrubber = scrubber_, os](json event) {
    if (!event.is_object()) return event;
    json& contexts = event["contexts"];
    if (!contexts.is_object()) contexts = json::object();
    contexts["os"] = {{"type", "os"}, {"name", os.name}, {"version", os.version}};
    return scrubber->scrub(std::move(event));
  };
  sentry::ClientOptions options{*setup_.dsn, "kivora@" + setup_.version, setup_.environment,
                                std::move(before_send), std::move(transport)};
  auto client = std::make_shared<sentry::Client>(std::move(options));

  auto active = std::make_shared<Active>();
  active->client = client;
  active->module_for = setup_.native.module_for;
  active->note_panic = setup_.native.note_panic;
  active->os = setup_.native.os;
  {
    std::lock_guard lock(slot_mutex_);
    active_ = active;
  }
  if (setup_.native.catch_panics) {
    install_panic_hook();
    set_hook_target(active);
  }

  const auto armed = setup_.native.arm ? setup_.native.arm(setup_.folder / record::kFileName, setup_.version)
                                       : base::Result<void, std::string_view>(base::Err{std::string_view("none")});
  if (armed.ok())
    log(kOn);
  else
    log(fmt::format("crash reporting: on for panics only (native crashes: {})", armed.error()));

  report_pending(client);
}

void CrashReporting::report_pending(const std::shared_ptr<sentry::Client>& client) {
  const fs::path path = setup_.folder / record::kFileName;
  auto read = base::read_file(path, record::kRecordBytes);
  if (!read.ok() && read.error().kind == base::IoKind::NotFound) return;
  delete_pending();  // read at most once

  // parse takes the record's own size only.
  const auto parsed = read.ok() ? record::parse(base::as_bytes(*read)) : std::nullopt;
  if (!parsed) {
    log(kUnreadable);
    return;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::uint64_t now_seconds = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  const std::uint64_t age = now_seconds > parsed->time ? now_seconds - parsed->time : 0;
  if (age > static_cast<std::uint64_t>(kMaxRecordAge.count())) {
    log(kTooOld);
    return;
  }
  log(kReporting);
  client->capture_event(report::native_event(*parsed, setup_.environment));
}

void CrashReporting::delete_pending() {
  // unlink(2), not std::filesystem::remove: that would delete an empty
  // folder of this name, which is no record and must be reported.
  const fs::path path = setup_.folder / record::kFileName;
  if (::unlink(path.c_str()) == 0) return;
  const int error = errno;
  if (error == ENOENT) return;
  log(fmt::format("crash reporting: cannot delete {}: {}", record::kFileName,
                  std::error_code(error, std::generic_category()).message()));
}

void CrashReporting::observe(const json& state) {
  const auto names = names_of_state(state);
  if (names.empty()) return;
  scrubber_->write([&](scrub::Scrubber& scrubber) { scrubber.add_names(names); });
}

}  // namespace desktop::crash
