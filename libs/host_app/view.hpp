#pragma once
// The JSON the window receives for a problem and for a notification: camelCase
// keys in a fixed order, every key always written, null for an empty value.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host_app/problem.hpp"
#include "host_app/session.hpp"

namespace host_app::view {

using Json = nlohmann::ordered_json;

struct ProblemView {
  std::string kind;                     // the problem's kind word
  std::optional<bool> device_is_older;  // versionMismatch only

  bool operator==(const ProblemView&) const = default;
};

ProblemView problem_view(const problem::Problem& problem);
// {"kind", "deviceIsOlder"}
Json to_json(const ProblemView& view);

struct NotificationView {
  std::string kind;  // "connected", "switched", ... "wrongCode"
  std::string title;
  std::string text;
  std::optional<ProblemView> problem;         // connectFailed and keyChanged
  std::optional<std::string> device;          // none only for a code shown for no device
  std::optional<std::string> link;            // connected and switched
  std::optional<std::string> code;            // pairingCode
  std::optional<std::uint8_t> attempts_left;  // wrongCode

  bool operator==(const NotificationView&) const = default;
};

NotificationView notification_view(const session::Notification& notification);
// {"kind", "title", "text", "problem", "device", "link", "code", "attemptsLeft"}
Json to_json(const NotificationView& view);
// The compact JSON text; text that is not UTF-8 is written with U+FFFD in
// place of its bad bytes rather than failing.
std::string json_text(const NotificationView& view);

}  // namespace host_app::view
