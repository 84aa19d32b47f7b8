#include "desktop/gui/notifier.hpp"

#include <fmt/format.h>
#include <libnotify/notify.h>

#include <chrono>

#include "base/thread.hpp"
#include "base/utf8.hpp"

namespace desktop::gui {

Notifier::Notifier(std::string app_name, base::LogSink log)
    : app_name_(std::move(app_name)), log_(std::move(log)), thread_([this] { serve(); }) {}

Notifier::~Notifier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Notifier::show(std::string title, std::string body) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(title), std::move(body));
  }
  wake_.notify_all();
}

void Notifier::serve() {
  base::set_thread_name("notify");
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::unique_lock lock(mutex_);
      while (queue_.empty() && !stopping_) wake_.wait_for(lock, std::chrono::milliseconds(50));
      if (queue_.empty()) break;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
      if (log_) log_("ui: cannot show a notification: the notification service cannot be reached");
      continue;
    }
    // D-Bus takes UTF-8 alone.
    const std::string title = base::utf8::to_valid(next.first);
    const std::string text = base::utf8::to_valid(next.second);
    gchar* body = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    NotifyNotification* notification = notify_notification_new(title.c_str(), body, nullptr);
    g_free(body);
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
      if (log_) log_(fmt::format("ui: cannot show a notification: {}", error != nullptr ? error->message : "refused"));
      g_clear_error(&error);
    }
    g_object_unref(notification);
  }
  if (notify_is_initted()) notify_uninit();
}

}  // namespace desktop::gui
