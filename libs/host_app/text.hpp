#pragma once
// The application service's English words: the problem texts, the engine
// and session lines, a device's detail, the name a connection goes by, and
// each notification's title, sentence and log line. "KIVORA" is the product
// as users see it. Pure functions of their arguments: no text fails, and
// names, models and labels go in unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host_app/config.hpp"
#include "host_app/devices.hpp"
#include "host_app/problem.hpp"
#include "host_app/session.hpp"
#include "protocol/protocol.hpp"
#include "transport/net.hpp"

namespace host_app::text {

// How the engine names the device when it has none at hand.
inline constexpr std::string_view kTheDevice = "the device";

// The sentence for a problem about the device `name`.
std::string problem_text(std::string_view name, const problem::Problem& problem);
// The message of an own-text kind as it stands; any other problem's text.
std::string own_or_problem_text(std::string_view name, const problem::Problem& problem);
// The engine's reason: own_or_problem_text about "the device".
std::string engine_reason(const problem::Problem& problem);

std::string engine_line(const app::EngineState& state);
std::string session_line(const session::SessionState& state);
// Model, panel, address and cable state, those that apply, joined by " - ".
std::string device_detail(const devices::DeviceEntry& entry);
// The first of the preferred name, the entry's name, `name` and the entry's
// model that is not empty once white space is trimmed from its ends,
// trimmed; else `fallback` as it stands.
std::string connection_name(std::optional<std::string_view> preferred, const devices::DeviceEntry* entry,
                            std::string_view name, std::string_view fallback);

struct NotificationText {
  std::string title;
  std::string text;
  bool operator==(const NotificationText&) const = default;
};
NotificationText notification_text(const session::Notification& notification);
// What the log keeps of a notification; never a pairing code.
std::string notification_log_line(const session::Notification& notification);

// "Wi-Fi", "USB", "adb".
std::string_view link_name(devices::Link link);
// "H.264", "HEVC", "AV1".
std::string_view codec_name(protocol::Codec codec);
// Millihertz to the nearest whole hertz, halves up.
std::uint64_t whole_hertz(std::uint32_t millihertz);
// Dotted decimal for IPv4; RFC 5952 for IPv6 (the longest run of two or
// more zero groups shortened, the first of equal runs; lower-case hex; the
// dotted tail only for IPv4-mapped addresses).
std::string address_text(const transport::net::IpAddr& address);

}  // namespace host_app::text
