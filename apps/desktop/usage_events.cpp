#include "desktop/usage_events.hpp"

#include <cmath>
#include <limits>
#include <string_view>

namespace desktop::usage_events {
namespace {

using nlohmann::json;
using usage_analytics::Transport;

constexpr std::string_view kUsbmuxPrefix = "connect:usb:usbmux:";

// The text at `key`, or none when absent, null or not a text.
std::optional<std::string_view> text_at(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

const json& list_at(const json& object, std::string_view key) {
  static const json kEmpty = json::array();
  if (!object.is_object()) return kEmpty;
  const auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : kEmpty;
}

// The cable rule: an Apple device when a listed device with this paired id
// has a usbmux connection, or the model names one.
Transport cable(const json& state, std::optional<std::string_view> paired_id, std::string_view model) {
  if (paired_id) {
    for (const auto& device : list_at(state, "devices")) {
      if (text_at(device, "pairedId") != paired_id) continue;
      for (const auto& connection : list_at(device, "connections")) {
        const auto id = text_at(connection, "id");
        if (id && id->starts_with(kUsbmuxPrefix)) return Transport::UsbApple;
      }
    }
  }
  if (model.find("iPad") != std::string_view::npos || model.find("iPhone") != std::string_view::npos)
    return Transport::UsbApple;
  return Transport::UsbAndroid;
}

std::optional<Transport> link_rule(const json& state, std::string_view link,
                                   std::optional<std::string_view> paired_id, std::string_view model) {
  if (link == "wifi") return Transport::Wifi;
  if (link == "adb") return Transport::UsbAndroid;
  if (link == "usb") return cable(state, paired_id, model);
  return std::nullopt;
}

const json* paired_entry(const json& state, std::string_view id) {
  for (const auto& p : list_at(state, "paired")) {
    if (text_at(p, "id") == id) return &p;
  }
  return nullptr;
}

std::optional<Transport> paired_transport(const json& state, const std::string& id) {
  const auto with_link = [&](const json& session) {
    return text_at(session, "pairedId") == std::string_view(id) && text_at(session, "link");
  };
  if (state.is_object()) {
    if (const auto main = state.find("session"); main != state.end() && with_link(*main))
      return session_transport(state, *main);
  }
  for (const auto& session : list_at(state, "otherSessions")) {
    if (with_link(session)) return session_transport(state, session);
  }
  const json* entry = paired_entry(state, id);
  if (entry == nullptr) return std::nullopt;
  const auto last = text_at(*entry, "lastLink");
  if (!last) return std::nullopt;
  return link_rule(state, *last, id, text_at(*entry, "model").value_or(""));
}

std::optional<std::string> stream_key(const json& session) {
  if (auto id = text_at(session, "pairedId")) return std::string(*id);
  if (auto device = text_at(session, "device")) return "device:" + std::string(*device);
  return std::nullopt;
}

bool still_running(std::string_view state) {
  return state == "waiting" || state == "starting" || state == "streaming" || state == "reconnecting";
}

// A whole number of 0 to 65535, however the value holds it; 0 otherwise.
std::uint16_t u16_at(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > 65'535 ? 0 : static_cast<std::uint16_t>(v);
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v < 0 || v > 65'535 ? 0 : static_cast<std::uint16_t>(v);
  }
  return 0;
}

std::uint16_t refresh_hz(const json& stream) {
  const auto it = stream.find("frameRate");
  if (it == stream.end() || !it->is_number()) return 0;
  const double rate = it->get<double>();
  if (!std::isfinite(rate) || rate <= 0) return 0;
  const double rounded = std::round(rate);
  return rounded >= 65'535.0 ? std::uint16_t{65'535} : static_cast<std::uint16_t>(rounded);
}

std::string codec_word(std::string_view codec) {
  std::string out;
  for (char c : codec) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

std::uint32_t whole_seconds(const Followed& f) {
  const std::uint64_t ms = f.seen_ms < f.started_ms ? 0 : f.seen_ms - f.started_ms;
  const std::uint64_t seconds = ms / 1000 + (ms % 1000 >= 500 ? 1 : 0);
  return seconds > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(seconds);
}

}  // namespace

std::optional<Transport> session_transport(const json& state, const json& session) {
  const auto link = text_at(session, "link");
  if (!link) return std::nullopt;
  const auto paired_id = text_at(session, "pairedId");
  std::string_view model;
  if (paired_id) {
    if (const json* entry = paired_entry(state, *paired_id)) model = text_at(*entry, "model").value_or("");
  }
  return link_rule(state, *link, paired_id, model);
}

std::vector<usage_analytics::Event> SessionWatcher::on_state(const json& state, std::uint64_t now_ms) {
  std::vector<usage_analytics::Event> out;
  std::vector<usage_analytics::Event> ended;
  std::vector<usage_analytics::Event> started;
  pairs(state, out);
  streams(state, now_ms, ended, started);
  out.insert(out.end(), std::make_move_iterator(ended.begin()), std::make_move_iterator(ended.end()));
  out.insert(out.end(), std::make_move_iterator(started.begin()), std::make_move_iterator(started.end()));
  return out;
}

void SessionWatcher::pairs(const json& state, std::vector<usage_analytics::Event>& out) {
  std::set<std::string> current;
  for (const auto& p : list_at(state, "paired")) {
    if (auto id = text_at(p, "id")) current.emplace(*id);
  }
  if (paired_ids_) {
    for (const auto& id : current) {
      if (!paired_ids_->contains(id)) pending_.insert(id);
    }
  }
  std::erase_if(pending_, [&](const std::string& id) { return !current.contains(id); });
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (auto transport = paired_transport(state, *it)) {
      out.emplace_back(usage_analytics::DevicePaired{*transport});
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  paired_ids_ = std::move(current);
}

void SessionWatcher::streams(const json& state, std::uint64_t now_ms,
                             std::vector<usage_analytics::Event>& ended,
                             std::vector<usage_analytics::Event>& started) {
  std::map<std::string, const json*> sessions;
  const auto collect = [&](const json& session) {
    if (auto key = stream_key(session)) sessions[std::move(*key)] = &session;
  };
  if (state.is_object()) {
    if (const auto main = state.find("session"); main != state.end() && main->is_object()) collect(*main);
  }
  for (const auto& session : list_at(state, "otherSessions")) collect(session);

  for (auto it = followed_.begin(); it != followed_.end();) {
    const auto found = sessions.find(it->first);
    const auto session_state =
        found == sessions.end() ? std::nullopt : text_at(*found->second, "state");
    if (found != sessions.end() && session_state && still_running(*session_state)) {
      ++it;
      continue;
    }
    auto reason = usage_analytics::EndReason::User;
    if (it->second.reconnecting) {
      reason = usage_analytics::EndReason::DeviceLeft;
    } else if (session_state == "failed") {
      reason = usage_analytics::EndReason::Error;
    }
    ended.emplace_back(usage_analytics::StreamEnded{whole_seconds(it->second), it->second.transport, reason});
    it = followed_.erase(it);
  }

  const auto engine = state.find("engine");
  const bool extend = engine != state.end() && text_at(*engine, "mode") == "extend";
  for (const auto& [key, session] : sessions) {
    const auto session_state = text_at(*session, "state");
    const auto follow = followed_.find(key);
    if (session_state == "reconnecting") {
      if (follow != followed_.end()) follow->second.reconnecting = true;
      continue;
    }
    const auto stream = session->find("stream");
    if (session_state != "streaming" || stream == session->end() || !stream->is_object()) continue;
    if (follow != followed_.end()) {
      follow->second.seen_ms = now_ms;
      follow->second.reconnecting = false;
      continue;
    }
    const auto transport = session_transport(state, *session);
    if (!transport) continue;
    started.emplace_back(usage_analytics::StreamStarted{
        *transport, extend ? usage_analytics::StreamMode::Extend : usage_analytics::StreamMode::Mirror,
        codec_word(text_at(*stream, "codec").value_or("")), u16_at(*stream, "width"),
        u16_at(*stream, "height"), refresh_hz(*stream)});
    followed_.emplace(key, Followed{now_ms, now_ms, *transport, false});
  }
}

}  // namespace desktop::usage_events
