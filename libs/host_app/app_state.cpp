/*
 * Turns a snapshot of the running app into plain view values for the window, and those into JSON.
 * AppState::from_snapshot calls the builders for engine, sessions, devices and pairings, which
 * pick words, texts and problems; the JSON templates then write the views out field by field. The
 * templates are written once and used for both Json and nlohmann::json, so the two forms hold the
 * same fields. Ids made here tie the parts together: the id of a paired device also appears in the
 * sessions and devices that belong to it. Nothing is kept between calls.
 */
#include "host_app/app_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <variant>

#include "base/utf8.hpp"
#include "host_app/detail/overload.hpp"
#include "host_app/network.hpp"
#include "host_app/text.hpp"
#include "host_core/names.hpp"
#include "host_core/stream_choice.hpp"

namespace host_app::view {

using detail::Overload;
using devices::Link;
using problem::Kind;
using problem::Problem;
namespace state = session::state;

namespace {

constexpr std::string_view kPairedPrefix = "forget:";

// The paired list, the sessions and the device rows take this id from here, so a pairedId can be
// matched with the id of a paired device by plain comparison.
std::string forget_id(const app::PairedDevice& device) { return std::string(kPairedPrefix) + device.id; }

std::string word_of(Link link) { return std::string(devices::link_word(link)); }
std::string name_of(Link link) { return std::string(text::link_name(link)); }

// ---- JSON, either form ----

// Names and labels come from devices and cables as they reported them; every
// text goes through here, so both forms hold the same valid UTF-8.
template <class J>
J text_of(const std::string& s) {
  // Only text that fails the check is rewritten; valid text passes unchanged.
  return base::utf8::is_valid(s) ? J(s) : J(base::utf8::to_valid(s));
}

template <class J, class T>
J value_of(const T& value) {
  // The match is on std::string exactly. A string_view or a char pointer would take the other
  // branch and miss the UTF-8 repair, so views keep their text in std::string.
  if constexpr (std::is_same_v<T, std::string>) {
    return text_of<J>(value);
  } else {
    return J(value);
  }
}

// A missing value still gets its key, with null, so a reader can tell it from an empty string or a
// zero.
template <class J, class T>
J or_null(const std::optional<T>& value) {
  return value ? value_of<J>(*value) : J(nullptr);
}

// The object `fill` writes, or null for none.
template <class J, class T, class Fill>
J object_or_null(const std::optional<T>& value, Fill fill) {
  // The fill function isn't called for a missing value, so it may read the value without a check.
  if (!value) return J(nullptr);
  J json = J::object();
  fill(json, *value);
  return json;
}

template <class J>
J problem_json(const std::optional<ProblemView>& problem) {
  return object_or_null<J>(problem, [](J& json, const ProblemView& p) {
    json["kind"] = text_of<J>(p.kind);
    json["deviceIsOlder"] = or_null<J>(p.device_is_older);
  });
}

template <class J>
J engine_json(const EngineView& v) {
  J json = J::object();
  json["state"] = text_of<J>(v.state);
  json["mode"] = or_null<J>(v.mode);
  json["note"] = or_null<J>(v.note);
  json["line"] = text_of<J>(v.line);
  json["problem"] = problem_json<J>(v.problem);
  return json;
}

template <class J>
J session_json(const SessionView& v) {
  J json = J::object();
  json["state"] = text_of<J>(v.state);
  json["device"] = or_null<J>(v.device);
  json["link"] = or_null<J>(v.link);
  json["linkName"] = or_null<J>(v.link_name);
  json["line"] = text_of<J>(v.line);
  json["detail"] = or_null<J>(v.detail);
  json["problem"] = problem_json<J>(v.problem);
  // Null unless the view carries a stream, which session_view_of sets in the streaming state
  // alone; the same goes for live, which may still be null while streaming.
  json["stream"] = object_or_null<J>(v.stream, [](J& stream, const StreamView& s) {
    stream["codec"] = text_of<J>(s.codec);
    stream["width"] = s.width;
    stream["height"] = s.height;
    stream["frameRate"] = s.frame_rate;
  });
  json["live"] = object_or_null<J>(v.live, [](J& live, const LiveView& l) {
    live["framesPerSecond"] = l.frames_per_second;
    live["megabitsPerSecond"] = l.megabits_per_second;
    live["hostLatencyMs"] = or_null<J>(l.host_latency_ms);
  });
  json["canDisconnect"] = v.can_disconnect;
  json["orientation"] = or_null<J>(v.orientation);
  json["displayName"] = or_null<J>(v.display_name);
  json["pairedId"] = or_null<J>(v.paired_id);
  json["since"] = or_null<J>(v.since);
  return json;
}

template <class J>
J connection_json(const ConnectionView& v) {
  J json = J::object();
  json["link"] = text_of<J>(v.link);
  json["linkName"] = text_of<J>(v.link_name);
  json["id"] = text_of<J>(v.id);
  json["action"] = text_of<J>(v.action);
  json["canConnect"] = v.can_connect;
  json["usbProblem"] = problem_json<J>(v.usb_problem);
  json["fileTransferOff"] = v.file_transfer_off;
  return json;
}

template <class J>
J device_json(const DeviceView& v) {
  J json = J::object();
  json["id"] = text_of<J>(v.id);
  json["name"] = text_of<J>(v.name);
  json["model"] = text_of<J>(v.model);
  json["link"] = text_of<J>(v.link);
  json["linkName"] = text_of<J>(v.link_name);
  json["detail"] = text_of<J>(v.detail);
  json["batteryPercent"] = or_null<J>(v.battery_percent);
  json["panelWidth"] = or_null<J>(v.panel_width);
  json["panelHeight"] = or_null<J>(v.panel_height);
  json["canConnect"] = v.can_connect;
  // A text or null here, unlike the problem object of the engine and of a session. The object form
  // for a device is in usbProblem.
  json["problem"] = or_null<J>(v.problem);
  json["usbProblem"] = problem_json<J>(v.usb_problem);
  json["displayName"] = text_of<J>(v.display_name);
  json["pairedId"] = or_null<J>(v.paired_id);
  json["favorite"] = v.favorite;
  json["action"] = text_of<J>(v.action);
  J connections = J::array();
  // Keeps the order of the entries in the row, which need not start with the one the device's own
  // id stands for.
  for (const auto& c : v.connections) connections.push_back(connection_json<J>(c));
  json["connections"] = std::move(connections);
  json["fileTransferOff"] = v.file_transfer_off;
  return json;
}

template <class J>
J paired_json(const PairedView& v) {
  J json = J::object();
  json["id"] = text_of<J>(v.id);
  json["name"] = text_of<J>(v.name);
  json["fingerprint"] = text_of<J>(v.fingerprint);
  json["pairedAtUnix"] = v.paired_at_unix;
  json["orientation"] = text_of<J>(v.orientation);
  json["followRotation"] = v.follow_rotation;
  json["displayName"] = text_of<J>(v.display_name);
  json["nickname"] = or_null<J>(v.nickname);
  json["favorite"] = v.favorite;
  json["model"] = text_of<J>(v.model);
  json["panelWidth"] = or_null<J>(v.panel_width);
  json["panelHeight"] = or_null<J>(v.panel_height);
  json["lastConnectedUnix"] = or_null<J>(v.last_connected_unix);
  json["lastLink"] = or_null<J>(v.last_link);
  json["video"] = text_of<J>(v.video);
  json["frameRate"] = text_of<J>(v.frame_rate);
  // Null and an empty array differ: null means no set was given, an empty array a set with no
  // codec in it.
  if (v.supported_video) {
    J words = J::array();
    for (const auto& word : *v.supported_video) words.push_back(text_of<J>(word));
    json["supportedVideo"] = std::move(words);
  } else {
    json["supportedVideo"] = nullptr;
  }
  json["videoFallsBack"] = v.video_falls_back;
  return json;
}

template <class J>
J state_json(const AppState& s) {
  J json = J::object();
  json["hostName"] = text_of<J>(s.host_name);
  json["engine"] = engine_json<J>(s.engine);
  json["session"] = session_json<J>(s.session);
  J others = J::array();
  for (const auto& other : s.other_sessions) others.push_back(session_json<J>(other));
  json["otherSessions"] = std::move(others);
  json["maxDevices"] = s.max_devices;
  J devices = J::array();
  for (const auto& device : s.devices) devices.push_back(device_json<J>(device));
  json["devices"] = std::move(devices);
  json["inputAllowed"] = s.input_allowed;
  json["pairing"] = object_or_null<J>(s.pairing, [](J& pairing, const PairingCodeView& p) {
    pairing["code"] = text_of<J>(p.code);
    pairing["forDevice"] = or_null<J>(p.for_device);
  });
  J paired = J::array();
  for (const auto& device : s.paired) paired.push_back(paired_json<J>(device));
  json["paired"] = std::move(paired);
  json["orientationPrompt"] = object_or_null<J>(s.orientation_prompt, [](J& prompt, const OrientationPromptView& p) {
    prompt["id"] = text_of<J>(p.id);
    prompt["device"] = text_of<J>(p.device);
    prompt["question"] = text_of<J>(p.question);
  });
  json["network"] = object_or_null<J>(s.network, [](J& network, const NetworkView& n) {
    network["name"] = text_of<J>(n.name);
    network["category"] = text_of<J>(n.category);
  });
  return json;
}

// ---- views ----

// What a waiting session shows of its problem: a set-up failure outranks all
// but the cable set-up; else only the problems the user can act on while it
// waits.
std::optional<ProblemView> waiting_problem(const state::Waiting& waiting) {
  // The new problem carries no text of its own; session_view_of shows the failure's text as the
  // detail. For example, a set-up failure while the driver is being installed shows SetupFailed,
  // but during cable set-up the cable problem stays.
  if (waiting.setup_failure && waiting.problem.kind() != Kind::UsbCableSetup) {
    return problem_view(Problem(Kind::SetupFailed));
  }
  switch (waiting.problem.kind()) {
    case Kind::UsbDriverInstalling:
    case Kind::UsbCableSetup:
    case Kind::SetupFailed: return problem_view(waiting.problem);
    // Other kinds give no problem; the session's line, detail and link are filled all the same.
    default: return std::nullopt;
  }
}

StreamView stream_view(const session::StreamInfo& stream) {
  // The rate comes in thousandths of a hertz: 59940 becomes 59.94. The cast before the division
  // keeps the fraction.
  return StreamView{std::string(text::codec_name(stream.codec)), stream.width, stream.height,
                    static_cast<double>(stream.frame_rate_mhz) / 1000.0};
}

// The text a cable entry's state carries for the window.
std::optional<std::string> usb_problem_text(const devices::DeviceEntry& entry) {
  if (!entry.usb_state) return std::nullopt;
  switch (entry.usb_state->kind) {
    case devices::UsbState::Kind::CableSetupFailed:
    case devices::UsbState::Kind::Failed: return entry.usb_state->text;
    // Other states return nothing, even if they hold a text.
    default: return std::nullopt;
  }
}

std::optional<ProblemView> usb_problem_view(const devices::DeviceEntry& entry) {
  const auto problem = entry.usb_problem();
  return problem ? std::optional(problem_view(*problem)) : std::nullopt;
}

}  // namespace

// A network key takes the first form, its number padded to 16 hex digits: 0x1234 gives
// connect:net:0000000000001234. Otherwise the USB identity is dereferenced without a check, so a
// key must hold one of the two.
std::string connect_id(const devices::DeviceKey& key) {
  if (const auto* id = key.network_id()) return fmt::format("connect:net:{:016x}", *id);
  return "connect:usb:" + *key.usb_identity();
}

EngineView engine_view(const app::EngineState& engine) {
  EngineView view;
  view.line = text::engine_line(engine);
  // There is no catch-all branch, so a new engine state doesn't compile until it gets one here.
  // The line is set above for whatever state it is.
  std::visit(Overload{
                 [&](const app::engine::Starting&) { view.state = "starting"; },
                 [&](const app::engine::Ready& ready) {
                   view.state = "ready";
                   view.mode = ready.mirror ? "mirror" : "extend";
                   view.note = ready.note;
                   // Mirroring is what a missing display driver leaves.
                   if (ready.mirror) view.problem = problem_view(Problem(Kind::DriverMissing));
                 },
                 [&](const app::engine::Failed& failed) {
                   view.state = "failed";
                   // Here the note carries the reason of the failure, where a ready engine passes
                   // on its own note.
                   view.note = text::engine_reason(failed.problem);
                   view.problem = problem_view(failed.problem);
                 },
             },
             engine);
  return view;
}

// A null paired stands for a device that isn't paired. The pointer is read during the call and not
// kept, and the strings in the view are copies. An orientation given without a paired device is
// ignored.
SessionView session_view_of(const session::SessionState& session_state, std::optional<std::uint64_t> since,
                            const app::PairedDevice* paired, bool can_disconnect,
                            std::optional<orientation::Orientation> orientation) {
  SessionView view;
  view.state = std::string(session::state_word(session_state));
  view.line = text::session_line(session_state);
  view.can_disconnect = can_disconnect;
  if (paired != nullptr) {
    view.paired_id = forget_id(*paired);
    if (orientation) view.orientation = std::string(orientation::orientation_word(*orientation));
  }
  const std::string* name = session::state_name(session_state);
  // A state without a name ends here, so device, since, display name and link stay empty even if
  // the caller passed a time; the line and the paired id are set already.
  if (name == nullptr) return view;  // idle

  view.device = *name;
  view.since = since;
  view.display_name =
      host_core::names::display_name(paired ? paired->profile.nickname : std::optional<std::string>(), *name);
  // Sets both link fields together, so neither appears alone. The pairing and failed branches
  // don't call it and leave both null.
  const auto with_link = [&](Link link) {
    view.link = word_of(link);
    view.link_name = name_of(link);
  };
  // Idle has already returned, but std::visit needs a branch for it. The inviting state is shown
  // with a fixed Wi-Fi link; the others that set a link read it from the state.
  std::visit(Overload{
                 [](const state::Idle&) {},
                 [&](const state::Inviting&) { with_link(Link::Wifi); },
                 [&](const state::Waiting& s) {
                   with_link(s.link);
                   view.detail = s.setup_failure;
                   view.problem = waiting_problem(s);
                 },
                 [](const state::Pairing&) {},
                 [&](const state::Starting& s) { with_link(s.link); },
                 [&](const state::Streaming& s) {
                   with_link(s.link);
                   view.stream = stream_view(s.stream);
                   // The live values stay null while the stream has no figures, so a view can have
                   // a stream without them.
                   if (s.live) view.live = LiveView{s.live->frames_per_second, s.live->megabits_per_second,
                                                    s.live->host_latency_ms};
                 },
                 [&](const state::Reconnecting& s) {
                   with_link(s.link);
                   view.detail = text::own_or_problem_text(s.name, s.problem);
                   view.problem = problem_view(s.problem);
                 },
                 [&](const state::Failed& s) {
                   view.detail = text::problem_text(s.name, s.problem);
                   view.problem = problem_view(s.problem);
                 },
             },
             session_state);
  return view;
}

ConnectionView connection_view(const devices::DeviceEntry& entry) {
  const auto action = entry.action();
  // The fields are filled by position, so this order must follow the declaration of
  // ConnectionView; neighbouring strings would swap without a compile error.
  return ConnectionView{word_of(entry.link),
                        name_of(entry.link),
                        connect_id(entry.key),
                        std::string(devices::action_word(action)),
                        action == devices::DeviceAction::Connect,
                        usb_problem_view(entry),
                        entry.set_up_for_cable};
}

DeviceView device_view(const app::DeviceRow& row) {
  const auto& entries = row.entries;
  const auto can_connect = [](const devices::DeviceEntry* e) { return e->action() == devices::DeviceAction::Connect; };
  // The first entry that can connect speaks for the device, else the first of all, so a row needs
  // at least one entry. With a cable entry that can't connect ahead of a network entry that can,
  // the id, link and action come from the network entry, and both still appear in the connections.
  const auto primary_at = std::find_if(entries.begin(), entries.end(), can_connect);
  const devices::DeviceEntry& primary = primary_at != entries.end() ? **primary_at : *entries.front();

  DeviceView view;
  const auto action = primary.action();
  view.id = connect_id(primary.key);
  view.name = primary.name;
  view.link = word_of(primary.link);
  view.link_name = name_of(primary.link);
  view.detail = text::device_detail(primary);
  view.action = std::string(devices::action_word(action));
  view.can_connect = action == devices::DeviceAction::Connect;

  // Model, battery and panel are looked up separately, in row order, so they may come from
  // different entries and not from the primary one. A missing battery or panel stays null.
  const auto with_model = std::find_if(entries.begin(), entries.end(), [](auto* e) { return !e->model.empty(); });
  view.model = with_model != entries.end() ? (*with_model)->model : primary.model;
  const auto with_battery = std::find_if(entries.begin(), entries.end(), [](auto* e) { return e->battery.has_value(); });
  if (with_battery != entries.end()) view.battery_percent = (*with_battery)->battery;
  const auto with_panel = std::find_if(entries.begin(), entries.end(), [](auto* e) { return e->panel.has_value(); });
  if (with_panel != entries.end()) {
    view.panel_width = (*with_panel)->panel->width;
    view.panel_height = (*with_panel)->panel->height;
  }

  // These speak for the primary entry; a cable problem on another entry shows in that entry's
  // connection alone.
  view.problem = usb_problem_text(primary);
  view.usb_problem = usb_problem_view(primary);
  view.connections.reserve(entries.size());
  for (const auto* entry : entries) {
    view.connections.push_back(connection_view(*entry));
    // True as soon as one entry is set up for cable, even if it isn't the primary one.
    view.file_transfer_off = view.file_transfer_off || entry->set_up_for_cable;
  }

  // Without a pairing there's no nickname, and the favorite flag and paired id keep their
  // defaults.
  const std::optional<std::string> nickname = row.paired ? row.paired->profile.nickname : std::nullopt;
  view.display_name = host_core::names::display_name(nickname, primary.name);
  if (row.paired != nullptr) {
    view.paired_id = forget_id(*row.paired);
    view.favorite = row.paired->profile.favorite;
  }
  return view;
}

// With no codec chosen, or no decoders on record, the fallback flag stays false; it turns true
// when the chosen codec isn't among the recorded decoders.
PairedView paired_view(const app::PairedDevice& device) {
  const auto& profile = device.profile;
  PairedView view;
  view.id = forget_id(device);
  view.name = device.name;
  view.fingerprint = device.fingerprint;
  view.paired_at_unix = device.paired_at_unix;
  view.orientation = std::string(orientation::setting_word(device.orientation));
  view.follow_rotation = device.follow_rotation;
  view.display_name = host_core::names::display_name(profile.nickname, device.name);
  view.nickname = profile.nickname;
  view.favorite = profile.favorite;
  view.model = profile.model;
  if (profile.panel) {
    view.panel_width = profile.panel->width;
    view.panel_height = profile.panel->height;
  }
  view.last_connected_unix = profile.last_connected;
  if (profile.last_link) view.last_link = word_of(*profile.last_link);
  view.video = std::string(profile.video.word());
  view.frame_rate = profile.frame_rate.word();
  if (device.supported_video) {
    std::vector<std::string> words;
    for (const auto codec : *device.supported_video) words.emplace_back(host_core::stream_choice::codec_word(codec));
    view.supported_video = std::move(words);
  }
  // Against what the device decodes: a codec it cannot decode falls back to
  // automatic, whatever this computer encodes.
  view.video_falls_back = profile.decoders && profile.video.codec && !profile.decoders->contains(*profile.video.codec);
  return view;
}

AppState AppState::from_snapshot(const app::Snapshot& snapshot) {
  AppState state;
  state.host_name = snapshot.host_name;
  state.engine = engine_view(snapshot.engine);

  // Null when no session device is named, which session_view_of takes as not paired.
  const app::PairedDevice* current =
      snapshot.session_device ? app::paired_with_id(snapshot.paired, *snapshot.session_device) : nullptr;
  // An idle or failed session has nothing left to disconnect. The further sessions below are
  // passed true without this test, and no orientation.
  const bool over = std::holds_alternative<state::Idle>(snapshot.session) ||
                    std::holds_alternative<state::Failed>(snapshot.session);
  state.session = session_view_of(snapshot.session, snapshot.since_unix_ms, current, !over, snapshot.orientation);
  state.other_sessions.reserve(snapshot.others.size());
  for (const auto& other : snapshot.others) {
    state.other_sessions.push_back(
        session_view_of(other.state, other.since_unix_ms, app::paired_with_id(snapshot.paired, other.key), true,
                        std::nullopt));
  }

  constexpr std::uint64_t kMaxDevices = std::numeric_limits<std::uint32_t>::max();
  // Clamping first keeps the cast from wrapping: 4294967296 would turn into 0, and now becomes
  // 4294967295. A 0 is raised to 1.
  state.max_devices = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(snapshot.max_devices, 1, kMaxDevices));

  const auto rows = snapshot.device_rows();
  state.devices.reserve(rows.size());
  for (const auto& row : rows) state.devices.push_back(device_view(row));

  state.input_allowed = snapshot.input_allowed;
  if (snapshot.pairing) state.pairing = PairingCodeView{snapshot.pairing->code, snapshot.pairing->for_device};
  state.paired.reserve(snapshot.paired.size());
  for (const auto& device : snapshot.paired) state.paired.push_back(paired_view(device));
  if (const auto& prompt = snapshot.orientation_prompt) {
    state.orientation_prompt = OrientationPromptView{
        prompt->id, prompt->device,
        fmt::format("Use {} in landscape or portrait? It shows the desktop in landscape until you choose.",
                    prompt->device)};
  }
  if (const auto& network = snapshot.network) {
    state.network = NetworkView{network->name, std::string(network::category_word(network->category))};
  }
  return state;
}

AppState AppState::start_failure(std::string_view host_name, std::string_view reason) {
  // A default snapshot with a failed engine goes through the same path as a live one, so the
  // result has the usual shape and the same JSON keys.
  app::Snapshot snapshot;
  snapshot.host_name = std::string(host_name);
  snapshot.engine = app::engine::Failed{Problem(Kind::SetupFailed, std::string(reason))};
  snapshot.max_devices = 1;
  return from_snapshot(snapshot);
}

Json to_json(const EngineView& view) { return engine_json<Json>(view); }
Json to_json(const SessionView& view) { return session_json<Json>(view); }
Json to_json(const DeviceView& view) { return device_json<Json>(view); }
Json to_json(const PairedView& view) { return paired_json<Json>(view); }
Json to_json(const AppState& state) { return state_json<Json>(state); }

std::string json_text(const AppState& state) {
  // The -1 keeps the output on one line and false leaves non-ASCII characters as UTF-8. With
  // replace, an invalid byte would become U+FFFD, where the default handler throws.
  return to_json(state).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Same fields as to_json(), in the other JSON type and without the step to text, for a caller that
// goes on working with the value.
nlohmann::json json_value(const AppState& state) { return state_json<nlohmann::json>(state); }

}  // namespace host_app::view
