#pragma once
// The usage events about devices and streams, derived from the stream of
// application states (the state's JSON value, as the page receives it). The
// watcher remembers which devices were paired and which streams it reported
// as started; it does no input or output. Used under the usage service's
// lock only.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "usage_analytics/event.hpp"

namespace desktop::usage_events {

// A stream reported as started and not yet as ended.
struct Followed {
  std::uint64_t started_ms = 0;
  std::uint64_t seen_ms = 0;  // the last state that showed it streaming
  usage_analytics::Transport transport = usage_analytics::Transport::Wifi;
  bool reconnecting = false;  // the last state that named it showed it reconnecting
};

class SessionWatcher {
 public:
  // The new events of `state` at `now_ms`: "device_paired" events first,
  // then "stream_ended", then "stream_started". The first state seen only
  // remembers the devices already paired.
  std::vector<usage_analytics::Event> on_state(const nlohmann::json& state, std::uint64_t now_ms);

  const std::map<std::string, Followed>& followed() const { return followed_; }
  const std::set<std::string>& pending() const { return pending_; }

 private:
  void pairs(const nlohmann::json& state, std::vector<usage_analytics::Event>& out);
  void streams(const nlohmann::json& state, std::uint64_t now_ms,
               std::vector<usage_analytics::Event>& ended,
               std::vector<usage_analytics::Event>& started);

  std::optional<std::set<std::string>> paired_ids_;
  std::set<std::string> pending_;      // paired, transport not told yet
  std::map<std::string, Followed> followed_;  // by stream key
};

// How one of the state's sessions is connected, or none when its "link"
// tells nothing.
std::optional<usage_analytics::Transport> session_transport(const nlohmann::json& state,
                                                            const nlohmann::json& session);

}  // namespace desktop::usage_events
