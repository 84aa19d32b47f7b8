#include "desktop/updater.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "host_app/update.hpp"

namespace desktop::updater {
namespace {

namespace fs = std::filesystem;

std::string_view variant_name(Off reason) {
  switch (reason) {
    case Off::DebugBuild: return "DebugBuild";
    case Off::NoKey: return "NoKey";
    case Off::NoPlatform: return "NoPlatform";
  }
  return "NoKey";
}

// A text field of the log form: in double quotes, quotes and backslashes escaped.
std::string debug_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool active(const nlohmann::json& session) {
  if (!session.is_object()) return false;
  const auto state = session.find("state");
  return state != session.end() && state->is_string() &&
         (*state == "starting" || *state == "streaming" || *state == "reconnecting");
}

}  // namespace

std::string_view json_word(Off reason) {
  switch (reason) {
    case Off::DebugBuild: return "debugBuild";
    case Off::NoKey: return "noKey";
    case Off::NoPlatform: return "noPlatform";
  }
  return "noKey";
}

std::string json_text(const View& view) {
  using nlohmann::ordered_json;
  const ordered_json value = std::visit(
      Overloaded{
          [](const OffView& v) { return ordered_json{{"state", "off"}, {"reason", json_word(v.reason)}}; },
          [](const Idle&) { return ordered_json{{"state", "idle"}}; },
          [](const Checking&) { return ordered_json{{"state", "checking"}}; },
          [](const Ready& v) { return ordered_json{{"state", "ready"}, {"version", v.version}, {"notes", v.notes}}; },
          [](const Updated& v) { return ordered_json{{"state", "updated"}, {"version", v.version}}; },
          [](const NotInstalled& v) {
            return ordered_json{{"state", "notInstalled"}, {"version", v.version}, {"log", v.log}};
          },
      },
      view);
  // Texts from the marker and from paths may hold bad UTF-8: replaced, so this cannot fail.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string log_form(const View& view) {
  return std::visit(
      Overloaded{
          [](const OffView& v) { return fmt::format("Off {{ reason: {} }}", variant_name(v.reason)); },
          [](const Idle&) { return std::string("Idle"); },
          [](const Checking&) { return std::string("Checking"); },
          [](const Ready& v) {
            return fmt::format("Ready {{ version: {}, notes: {} }}", debug_text(v.version), debug_text(v.notes));
          },
          [](const Updated& v) { return fmt::format("Updated {{ version: {} }}", debug_text(v.version)); },
          [](const NotInstalled& v) {
            return fmt::format("NotInstalled {{ version: {}, log: {} }}", debug_text(v.version), debug_text(v.log));
          },
      },
      view);
}

View Updater::view() const {
  std::lock_guard lock(mutex_);
  return view_;
}

std::shared_ptr<Updater> start(const fs::path& app_dir, std::string_view running, const StartHooks& hooks) {
  const fs::path marker = app_dir / kMarkerName;
  std::optional<View> outcome;
  std::error_code ec;
  (void)fs::symlink_status(marker, ec);
  if (!ec) {
    const auto started = host_app::update::StartedUpdate::load(marker);
    // Deleted whether or not it could be read, so a bad marker is judged once.
    fs::remove(marker, ec);
    if (started) {
      if (const auto result = host_app::update::result_at_start(*started, running)) {
        if (result->kind == host_app::update::StartResult::Kind::Updated) {
          outcome = Updated{result->version};
          if (hooks.record) hooks.record(usage_analytics::UpdateInstalled{started->from});
        } else {
          const fs::path log = app_dir / "updates" / result->version / fmt::format("setup-{}.log", result->version);
          outcome = NotInstalled{result->version, log.string()};
        }
        if (hooks.log)
          hooks.log(fmt::format("update: from {} to {}: {}", started->from, started->to, log_form(*outcome)));
      }
    }
  }
  auto updater = std::make_shared<Updater>(outcome.value_or(OffView{Off::NoKey}));
  if (hooks.log) hooks.log(fmt::format("update: off ({})", variant_name(Off::NoKey)));
  return updater;
}

int active_sessions(const std::optional<std::string>& state) {
  if (!state) return 0;
  const auto value = nlohmann::json::parse(*state, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return 1;
  const auto others = value.find("otherSessions");
  if (others == value.end() || !others->is_array()) return 1;
  int count = 0;
  if (const auto session = value.find("session"); session != value.end() && active(*session)) ++count;
  for (const auto& other : *others) count += active(other) ? 1 : 0;
  return count;
}

}  // namespace desktop::updater
