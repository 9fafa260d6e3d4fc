#pragma once
// Desktop notifications: a title and a body, nothing else. Showing one never
// fails as far as callers are concerned: a session without a notification
// service simply shows nothing.
//
//   platform::notify("Upload failed", "Check your connection.");

#include <functional>
#include <string_view>

namespace shotharbor::platform {

// Shows a notification. Callable from any thread; blocks at most for one
// round trip to the notification service.
void notify(std::string_view title, std::string_view body);

// Where notifications go instead of the system, for tests. An empty function
// restores the system's service.
using NotificationSink = std::function<void(std::string_view title, std::string_view body)>;
void set_notification_sink(NotificationSink sink);

}  // namespace shotharbor::platform
