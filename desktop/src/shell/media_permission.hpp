#pragma once
// What the page may be given of WebKit's permission requests: the microphone
// alone (the level meter and spoken questions), and only to our own page.
// Cameras, screen sharing, notifications, locations and the rest are denied.

namespace shotharbor::shell {

enum class PermissionKind { AudioCapture, VideoCapture, AudioAndVideo, DisplayCapture, Other };

bool allow_permission(PermissionKind kind, bool own_page);

}  // namespace shotharbor::shell
