#include "host_app/view.hpp"

#include <variant>

#include "host_app/devices.hpp"
#include "host_app/text.hpp"

namespace host_app::view {

namespace note = session::notification;

namespace {

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The kind words of the notifications, in the variant's order.
constexpr std::string_view kNotificationKinds[] = {"connected",   "switched", "disconnected", "connectFailed",
                                                   "pairingCode", "paired",   "keyChanged",   "wrongCode"};
static_assert(std::size(kNotificationKinds) == std::variant_size_v<session::Notification>);

}  // namespace

ProblemView problem_view(const problem::Problem& problem) {
  return ProblemView{std::string(problem.word()), problem.device_is_older()};
}

Json to_json(const ProblemView& view) {
  Json json = Json::object();
  json["kind"] = view.kind;
  json["deviceIsOlder"] = or_null(view.device_is_older);
  return json;
}

NotificationView notification_view(const session::Notification& notification) {
  auto [title, text] = text::notification_text(notification);
  NotificationView view;
  view.kind = std::string(kNotificationKinds[notification.index()]);
  view.title = std::move(title);
  view.text = std::move(text);
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, note::PairingCode>) {
          view.device = n.for_device;
          view.code = n.code;
        } else {
          view.device = n.name;
        }
        if constexpr (std::is_same_v<N, note::Connected> || std::is_same_v<N, note::Switched>)
          view.link = std::string(devices::link_word(n.link));
        if constexpr (std::is_same_v<N, note::ConnectFailed>) view.problem = problem_view(n.problem);
        if constexpr (std::is_same_v<N, note::KeyChanged>)
          view.problem = problem_view(problem::Problem(problem::Kind::KeyChanged));
        if constexpr (std::is_same_v<N, note::WrongCode>) view.attempts_left = n.attempts_left;
      },
      notification);
  return view;
}

Json to_json(const NotificationView& view) {
  Json json = Json::object();
  json["kind"] = view.kind;
  json["title"] = view.title;
  json["text"] = view.text;
  json["problem"] = view.problem ? to_json(*view.problem) : Json(nullptr);
  json["device"] = or_null(view.device);
  json["link"] = or_null(view.link);
  json["code"] = or_null(view.code);
  json["attemptsLeft"] = or_null(view.attempts_left);
  return json;
}

std::string json_text(const NotificationView& view) {
  return to_json(view).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace host_app::view
