#include "platform/notifications.hpp"

#include "build_config.hpp"

#include <libnotify/notify.h>

#include <memory>
#include <mutex>
#include <string>

namespace shotharbor::platform {

namespace {

// libnotify keeps process-wide state (its application name and a cached
// D-Bus proxy) that is not safe to set up from two threads at once.
std::mutex& notify_mutex() {
  static std::mutex mutex;
  return mutex;
}

NotificationSink& sink() {
  static NotificationSink current;
  return current;
}

}  // namespace

void set_notification_sink(NotificationSink replacement) {
  std::lock_guard lock(notify_mutex());
  sink() = std::move(replacement);
}

void notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(notify_mutex());
  if (sink()) {
    sink()(title, body);
    return;
  }
  if (!notify_is_initted() && !notify_init(build::PRODUCT_NAME)) return;
  const std::string summary(title);
  // Servers read the body as markup, and it carries file names and the
  // service's texts: they must show as written, never as tags or links.
  std::unique_ptr<gchar, decltype(&g_free)> text(g_markup_escape_text(body.data(), static_cast<gssize>(body.size())),
                                                 &g_free);
  NotifyNotification* notification = notify_notification_new(summary.c_str(), text.get(), nullptr);
  if (notification == nullptr) return;
  GError* error = nullptr;
  // No service on the session bus (or no bus at all) is an ordinary desktop
  // setup, not a fault of ours: the notification is just not shown.
  notify_notification_show(notification, &error);
  g_clear_error(&error);
  g_object_unref(notification);
}

}  // namespace shotharbor::platform
