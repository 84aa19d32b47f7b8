/*
 * Turns a session's report into a JSON tree and that tree into text. The overload for
 * SessionReport is the root: it builds its sections through the other to_json overloads here and
 * those of the transport namespaces. Json is nlohmann's ordered_json, which keeps keys in
 * insertion order, so the order of the assignments is the order in the output. Free-form texts
 * pass through a UTF-8 repair on their way into the tree, and pretty serializes the result.
 */
#include "host_core/report.hpp"

#include "base/utf8.hpp"
#include "transport/congestion.hpp"
#include "transport/secure/sealed_datagram.hpp"
#include "transport/sender.hpp"

namespace host_core::report {

namespace {

// Free-form strings such as error texts and device names enter the tree through here; dump in its
// default strict mode throws on bytes that are not UTF-8.
Json text(const std::string& s) { return base::utf8::to_valid(s); }

Json text_or_null(const std::optional<std::string>& s) { return s ? text(*s) : Json(nullptr); }

const char* word(protocol::orientation::Orientation o) {
  return o == protocol::orientation::Orientation::Portrait ? "portrait" : "landscape";
}

// Both branches are wrapped in Json on purpose: a bare word and nullptr would combine into a const
// char*, and an absent orientation would be a null C string instead of a JSON null.
Json word_or_null(const std::optional<protocol::orientation::Orientation>& o) {
  return o ? Json(word(*o)) : Json(nullptr);
}

template <class T, class F>
Json array_of(const std::vector<T>& items, F&& each) {
  // Starting from an explicit array makes an empty list come out as []; a default-constructed Json
  // that nothing is pushed to would stay null.
  Json a = Json::array();
  for (const auto& item : items) a.push_back(each(item));
  return a;
}

}  // namespace

Json to_json(const session::EndReason& reason) {
  using Kind = session::EndReason::Kind;
  // There is no default case, so a compiler that checks switches over enums can point out a newly
  // added kind. The return after the switch covers a value outside the enumerators.
  switch (reason.kind()) {
    case Kind::Stopped:
      return "stopped";
    case Kind::ClientGoodbye:
      return "client_goodbye";
    case Kind::ControlLost:
      return "control_lost";
    case Kind::ClientTimeout:
      return "client_timeout";
    case Kind::OrientationChanged:
      return "orientation_changed";
    case Kind::PipelineFailed: {
      Json o = Json::object();
      o["pipeline_failed"] = text(reason.text());
      return o;
    }
  }
  return "stopped";
}

// An absent summary becomes a single null rather than an object of zeros, so a reader can tell
// "nothing measured" from a measured 0.
Json to_json(const std::optional<telemetry::LatencySummary>& s) {
  if (!s) return nullptr;
  Json o = Json::object();
  o["count"] = s->count;
  o["mean_us"] = s->mean_us;
  o["p50_us"] = s->p50_us;
  o["p95_us"] = s->p95_us;
  o["p99_us"] = s->p99_us;
  o["max_us"] = s->max_us;
  return o;
}

Json to_json(const encoder_load::EncoderLoadStats& s) {
  Json o = Json::object();
  o["frame_rate_reductions"] = s.frame_rate_reductions;
  o["reductions_undone"] = s.reductions_undone;
  o["frame_rate_restores"] = s.frame_rate_restores;
  o["failed_restores"] = s.failed_restores;
  o["highest_divisor"] = s.highest_divisor;
  o["windows"] = s.windows;
  return o;
}

Json to_json(const device_load::DeviceLoadStats& s) {
  Json o = Json::object();
  o["reports"] = s.reports;
  o["frames_delivered"] = s.frames_delivered;
  o["frames_dropped"] = s.frames_dropped;
  o["windows"] = s.windows;
  o["frame_rate_reductions"] = s.frame_rate_reductions;
  o["reductions_undone"] = s.reductions_undone;
  o["frame_rate_restores"] = s.frame_rate_restores;
  o["failed_restores"] = s.failed_restores;
  o["lowest_frame_rate_millihertz"] = s.lowest_frame_rate_millihertz;
  return o;
}

Json to_json(const pipeline::PipelineReport& r) {
  Json o = Json::object();
  o["frames_captured"] = r.frames_captured;
  o["frames_encoded"] = r.frames_encoded;
  o["keyframes"] = r.keyframes;
  o["encoded_bytes"] = r.encoded_bytes;
  o["frames_without_peer"] = r.frames_without_peer;
  o["capture_recoveries"] = r.capture_recoveries;
  o["bitrate_changes"] = r.bitrate_changes;
  o["bitrate_change_failures"] = r.bitrate_change_failures;
  // These five are optionals and their overload writes the null itself; device_load below has an
  // overload for the plain struct, so its absence is handled at the call.
  o["present_to_capture"] = to_json(r.present_to_capture);
  o["encode_latency"] = to_json(r.encode_latency);
  o["send_latency"] = to_json(r.send_latency);
  o["host_latency"] = to_json(r.host_latency);
  o["inside_encoder"] = to_json(r.inside_encoder);
  o["encoder_load"] = to_json(r.encoder_load);
  o["device_load"] = r.device_load ? to_json(*r.device_load) : Json(nullptr);
  return o;
}

Json to_json(const encoded_series::EncodedSecond& s) {
  Json o = Json::object();
  o["second"] = s.second;
  o["duration_ms"] = s.duration_ms;
  o["frames"] = s.frames;
  o["keyframes"] = s.keyframes;
  o["bytes"] = s.bytes;
  // The rates are copied as the series holds them; nothing is recomputed from bytes and
  // duration_ms.
  o["encoded_kbps"] = s.encoded_kbps;
  o["target_kbps"] = s.target_kbps;
  o["lowest_target_kbps"] = s.lowest_target_kbps;
  return o;
}

Json to_json(const input::dispatcher::InputStats& s) {
  Json o = Json::object();
  o["touch_messages"] = s.touch_messages;
  o["pen_messages"] = s.pen_messages;
  o["touch_frames_applied"] = s.touch_frames_applied;
  o["pen_samples_applied"] = s.pen_samples_applied;
  o["rate_limited"] = s.rate_limited;
  o["ignored"] = s.ignored;
  o["without_target"] = s.without_target;
  o["sink_errors"] = s.sink_errors;
  o["first_sink_error"] = text_or_null(s.first_sink_error);
  return o;
}

Json to_json(const std::optional<input::runner::InputReport>& r) {
  Json o = Json::object();
  o["mode"] = r ? Json(std::string(input::to_string(r->mode))) : Json(nullptr);
  o["client_capabilities"] = r ? text_or_null(r->client_capabilities) : Json(nullptr);
  o["injector_error"] = r ? text_or_null(r->injector_error) : Json(nullptr);
  o["ignored_while_off"] = r ? r->ignored_while_off : 0;
  // A default-constructed InputStats goes through the same overload, so an absent report has the
  // same nested keys as a present one and the key list lives in one place.
  o["stats"] = to_json(r ? r->stats : input::dispatcher::InputStats{});
  return o;
}

Json to_json(const session::OrientationReport& r) {
  Json o = Json::object();
  o["orientation"] = word(r.orientation);
  o["follow_rotation"] = r.follow_rotation;
  o["device_reports"] = r.device_reports;
  // Unlike the orientation above, these two can be absent and then become null.
  o["last_reported"] = word_or_null(r.last_reported);
  o["changed_to"] = word_or_null(r.changed_to);
  return o;
}

Json to_json(const pointer::PointerReport& r) {
  Json o = Json::object();
  o["on_device"] = r.on_device;
  o["samples"] = r.samples;
  o["shapes_sent"] = r.shapes_sent;
  o["shapes_reused"] = r.shapes_reused;
  o["shape_messages"] = r.shape_messages;
  o["positions_sent"] = r.positions_sent;
  o["repeats"] = r.repeats;
  o["send_errors"] = r.send_errors;
  return o;
}

Json to_json(const session::SessionSecurity& s) {
  Json o = Json::object();
  o["device_name"] = text(s.device_name);
  o["device_key"] = text(s.device_key);
  o["newly_paired"] = s.newly_paired;
  o["video"] = transport::secure::sealed_datagram::to_json(s.video);
  return o;
}

Json to_json(const session::SessionReport& r) {
  Json o = Json::object();
  o["session_id"] = r.session_id;
  o["end_reason"] = to_json(r.end_reason);
  o["duration_s"] = r.duration_s;
  o["pipeline"] = r.pipeline ? to_json(*r.pipeline) : Json(nullptr);
  o["sender"] = transport::sender::to_json(r.sender);
  o["bitrate_timeline"] = array_of(r.bitrate_timeline, [](const auto& p) { return transport::congestion::to_json(p); });
  // to_json is overloaded, so its bare name could not be deduced as a template argument; the
  // lambda leaves the choice of overload to the call inside it.
  o["encoded_timeline"] = array_of(r.encoded_timeline, [](const auto& s) { return to_json(s); });
  o["keep_awake_error"] = text_or_null(r.keep_awake_error);
  o["input"] = to_json(r.input);
  o["orientation"] = to_json(r.orientation);
  o["pointer"] = to_json(r.pointer);
  o["security"] = r.security ? to_json(*r.security) : Json(nullptr);
  return o;
}

// The dump arguments are an indent of 2 made of spaces, no ASCII escaping, so characters beyond
// ASCII are written as plain UTF-8, and replacement instead of an exception for invalid bytes.
std::string pretty(const Json& json) {
  // Texts were repaired on the way in; replacing here as well keeps a
  // hand-built Json from ever making dump throw.
  return json.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace host_core::report
