#include "desktop/gui/notifier.hpp"

#include <fmt/format.h>
#include <libnotify/notify.h>

#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "desktop/text.hpp"

namespace desktop::gui {
namespace {

base::Result<void, std::string> show_through_server(const std::string& app_name, const std::string& title,
                                                    const std::string& text) {
  if (!notify_is_initted() && !notify_init(app_name.c_str()))
    return base::Err{std::string("the notification service cannot be reached")};
  gchar* body = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  NotifyNotification* notification = notify_notification_new(title.c_str(), body, nullptr);
  g_free(body);
  GError* error = nullptr;
  base::Result<void, std::string> shown = base::ok;
  if (!notify_notification_show(notification, &error))
    shown = base::Err{std::string(error != nullptr ? error->message : "refused")};
  g_clear_error(&error);
  g_object_unref(notification);
  return shown;
}

}  // namespace

Notifier::Notifier(std::string app_name, base::LogSink log, Show show)
    : app_name_(std::move(app_name)), log_(std::move(log)), show_(std::move(show)), thread_([this] { serve(); }) {}

Notifier::~Notifier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Notifier::show(std::string title, std::string body) {
  // D-Bus takes UTF-8 alone.
  title = text::first_chars(base::utf8::to_valid(title), kMaxTitleChars);
  body = text::first_chars(base::utf8::to_valid(body), kMaxBodyChars);
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() == kMaxWaiting) {
      queue_.pop_front();
      dropped = true;
    }
    queue_.emplace_back(std::move(title), std::move(body));
  }
  wake_.notify_all();
  if (dropped && log_)
    log_(fmt::format("ui: cannot show a notification: {} are waiting already; the oldest was dropped", kMaxWaiting));
}

void Notifier::serve() {
  base::set_thread_name("notify");
  bool through_server = false;
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::unique_lock lock(mutex_);
      // No time-out: each notification and the stop signal, and an idle
      // notifier sleeps.
      wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) break;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    base::Result<void, std::string> shown = base::ok;
    if (show_) {
      shown = show_(next.first, next.second);
    } else {
      through_server = true;
      shown = show_through_server(app_name_, next.first, next.second);
    }
    if (!shown.ok() && log_) log_(fmt::format("ui: cannot show a notification: {}", shown.error()));
  }
  if (through_server && notify_is_initted()) notify_uninit();
}

}  // namespace desktop::gui
