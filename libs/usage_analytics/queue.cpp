/*
 * Builds queued records from typed events and keeps them in two parallel deques, one of records
 * and one of their finished text lines. Index i means the same event in both, so whatever adds,
 * moves or removes in one must do the same in the other. Text read back goes through push like new
 * events, so the size limit holds there too. The count given to confirm_sent refers to whatever is
 * at the front at that moment; it matches an earlier batch only if nothing was dropped from the
 * front in between.
 */
#include "usage_analytics/queue.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace usage_analytics {
namespace {

using nlohmann::json;

// Deeper lines are refused: the writer and copies of a value recurse, and a
// hostile file must not exhaust the stack. Our own records are two deep.
constexpr int kMaxDepth = 64;

// Inherits from the given lambdas and brings their call operators into one overload set, so
// std::visit picks the handler by the type held.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets the braces deduce the lambda types, which cannot be written out.
template <class... F>
Overload(F...) -> Overload<F...>;

std::string_view mode_name(StreamMode m) { return m == StreamMode::Extend ? "extend" : "mirror"; }

std::string_view reason_name(EndReason r) {
  switch (r) {
    case EndReason::User: return "user";
    case EndReason::DeviceLeft: return "device_left";
    case EndReason::Error: return "error";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, a
  // compiler can warn when an enumerator is added but not handled.
  return "user";
}

std::string_view secure_boot_name(SecureBoot s) {
  switch (s) {
    case SecureBoot::On: return "on";
    case SecureBoot::Off: return "off";
    case SecureBoot::Unknown: return "unknown";
  }
  return "unknown";
}

std::string_view smart_app_control_name(SmartAppControl s) {
  switch (s) {
    case SmartAppControl::Off: return "off";
    case SmartAppControl::Evaluation: return "evaluation";
    case SmartAppControl::On: return "on";
    case SmartAppControl::Unknown: return "unknown";
  }
  return "unknown";
}

std::string_view setup_result_name(SetupResult r) {
  switch (r) {
    case SetupResult::Completed: return "completed";
    case SetupResult::Cancelled: return "cancelled";
    case SetupResult::Failed: return "failed";
  }
  return "failed";
}

// There is no catch-all lambda, so a new alternative of Event that none of these accepts fails to
// compile instead of being queued without its properties.
void add_own_properties(const Event& event, json& p) {
  std::visit(Overload{
                 [&](const AppOpened& e) { p["first"] = e.first; },
                 [&](const DevicePaired& e) { p["transport"] = name(e.transport); },
                 [&](const StreamStarted& e) {
                   p["transport"] = name(e.transport);
                   p["mode"] = mode_name(e.mode);
                   p["codec"] = token(e.codec);
                   p["width"] = e.width;
                   p["height"] = e.height;
                   p["refresh_hz"] = e.refresh_hz;
                 },
                 [&](const StreamEnded& e) {
                   p["seconds"] = e.seconds;
                   p["transport"] = name(e.transport);
                   p["reason"] = reason_name(e.reason);
                 },
                 [&](const UpdateInstalled& e) { p["from_version"] = version_token(e.from_version); },
                 [&](const SetupStarted& e) {
                   p["upgrade"] = e.upgrade;
                   p["signed"] = e.is_signed;
                   p["windows_build"] = e.windows_build;
                   p["secure_boot"] = secure_boot_name(e.secure_boot);
                   p["smart_app_control"] = smart_app_control_name(e.smart_app_control);
                   p["webview2_present"] = e.webview2_present;
                 },
                 [&](const SetupDriver& e) {
                   p["result"] = e.result == DriverResult::Installed ? "installed" : "failed";
                   // Without an error the key is absent, not null.
                   if (e.error) p["error"] = token(*e.error);
                 },
                 [&](const SetupFinished& e) {
                   p["result"] = setup_result_name(e.result);
                   p["seconds"] = e.seconds;
                 },
                 [&](const SetupUninstalled&) {},
             },
             event);
}

// Indent -1 keeps the value on one line, and line feeds inside strings are escaped, which the
// one-record-a-line form relies on. The replace handler writes U+FFFD for invalid UTF-8 where the
// default would throw.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Parses without exceptions: malformed text gives a discarded value, which is not an object and so
// ends as nullopt. Member order is free and further members are ignored.
std::optional<QueuedEvent> read_line(std::string_view line) {
  bool too_deep = false;
  const json::parser_callback_t limit = [&](int depth, json::parse_event_t event, json&) {
    // The outermost object starts at depth 0, so a container with more than 64 others around it is
    // the first refused.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth > kMaxDepth) {
      // Returning false only leaves the container out of the result; without the flag the rest of
      // the line could still pass as a record.
      too_deep = true;
      return false;
    }
    return true;
  };
  json value = json::parse(line, limit, false);
  if (too_deep || !value.is_object()) return std::nullopt;
  const auto event = value.find("event");
  const auto time = value.find("time_ms");
  const auto properties = value.find("properties");
  if (event == value.end() || !event->is_string()) return std::nullopt;
  // The parser stores only integers from 0 to 2^64-1 as unsigned: -1 is signed, while 1.0 and
  // 18446744073709551616 become floating point, so all three are refused.
  if (time == value.end() || !time->is_number_unsigned()) return std::nullopt;
  if (properties == value.end() || !properties->is_object()) return std::nullopt;
  return QueuedEvent{event->get<std::string>(), time->get<std::uint64_t>(), std::move(*properties)};
}

// One record of the file with its line feed. Written member by member: the
// same bytes as an ordered object would give, without copying the properties.
std::string line_of(const QueuedEvent& e) {
  std::string out = "{\"event\":";
  // Wrapping the name in a json value gives it quotes and escapes.
  out += dump(json(e.event));
  out += ",\"time_ms\":";
  out += std::to_string(e.time_ms);
  out += ",\"properties\":";
  out += dump(e.properties);
  out += "}\n";
  return out;
}

bool all_bytes(std::string_view text, bool (*allowed)(char)) {
  return std::all_of(text.begin(), text.end(), allowed);
}

}  // namespace

QueuedEvent Queue::entry(const Event& event, const Common& common, std::uint64_t time_ms,
                         const std::array<std::uint8_t, 16>& insert_id) {
  json p = json::object();
  p["app"] = common.computer ? "computer" : "installer";
  p["app_version"] = version_token(common.app_version);
  p["os"] = common.macos ? "macos" : "windows";
  p["os_version"] = version_token(common.os_version);
  p["build_channel"] = common.release ? "release" : "test";
  // The time is stored twice: prune reads the member time_ms, while form_body sends only the name
  // and the properties, so this copy is the one that travels.
  p["time"] = time_ms;
  p["$insert_id"] = base::to_hex(insert_id);
  // Added last, so an own property with the key of a common one would replace it; the keys used
  // now do not overlap.
  add_own_properties(event, p);
  return QueuedEvent{std::string(event_name(event)), time_ms, std::move(p)};
}

void Queue::push(QueuedEvent event) {
  // The line must be made before the move below empties the event.
  lines_.push_back(line_of(event));
  events_.push_back(std::move(event));
  while (events_.size() > kMaxQueued) {
    events_.pop_front();
    lines_.pop_front();
  }
}

void Queue::prune(std::uint64_t now_ms) {
  const auto too_old = [&](const QueuedEvent& e) {
    // The subtraction is unsigned: with now 1000 and a stamp of 2000 it would wrap to nearly 2^64
    // and drop the event, so a future stamp counts as age 0.
    const std::uint64_t age = e.time_ms > now_ms ? 0 : now_ms - e.time_ms;
    return age > kMaxAgeMs;
  };
  if (std::none_of(events_.begin(), events_.end(), too_old)) return;
  // Compacts in place, with kept as the next slot to fill and never ahead of i. The whole queue is
  // scanned because stamps need not rise from front to back, so popping old events off the front
  // would miss some.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (too_old(events_[i])) continue;
    // Skips moving an element onto itself, which could lose its contents.
    if (kept != i) {
      events_[kept] = std::move(events_[i]);
      lines_[kept] = std::move(lines_[i]);
    }
    ++kept;
  }
  // Cuts off the tail, whose slots are dropped or already moved from.
  events_.resize(kept);
  lines_.resize(kept);
}

std::vector<QueuedEvent> Queue::batch(std::size_t count) const {
  const auto n = std::min(count, events_.size());
  return {events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n)};
}

void Queue::confirm_sent(std::size_t count) {
  const auto n = std::min(count, events_.size());
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
  lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(n));
}

Queue Queue::from_lines(std::string_view text) {
  Queue q;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without the npos check, nl + 1 would wrap to 0 and the last line would be read again without
    // end.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (base::utf8::trim_white_space(line).empty()) continue;
    // push writes the line anew, so the stored text has the fixed member order and compact form
    // whatever the input looked like.
    if (auto event = read_line(line)) q.push(std::move(*event));
  }
  return q;
}

std::string Queue::to_lines() const {
  // Adds up the sizes first so that the joined text needs one allocation.
  std::size_t size = 0;
  for (const auto& line : lines_) size += line.size();
  std::string out;
  out.reserve(size);
  for (const auto& line : lines_) out += line;
  return out;
}

std::string token(std::string_view text) {
  std::string out(base::utf8::trim_white_space(text));
  for (char& c : out) {
    // Plain ASCII arithmetic does not depend on the locale and leaves the bytes of multi-byte
    // characters alone; those then fail the check below.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The length is that of the trimmed text, so surrounding blanks do not count towards the 40
  // bytes.
  const bool word = !out.empty() && out.size() <= 40 && all_bytes(out, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_';
  });
  return word ? out : "other";
}

std::string version_token(std::string_view text) {
  const std::string_view t = base::utf8::trim_white_space(text);
  const bool version = !t.empty() && t.size() <= 32 && all_bytes(t, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '+' || c == '-';
  });
  return version ? std::string(t) : "other";
}

}  // namespace usage_analytics
