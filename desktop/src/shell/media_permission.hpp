#pragma once
// What the page may be given of WebKit's permission requests: the microphone
// alone (the level meter and spoken questions), and only to our own page.
// Cameras, screen sharing, notifications, locations and the rest are denied.

namespace shotharbor::shell {

enum class PermissionKind { AudioCapture, VideoCapture, AudioAndVideo, DisplayCapture, Other };

bool allow_permission(PermissionKind kind, bool own_page);

// Tests ask for WebKit's synthetic microphone with this variable set to "1".
inline constexpr const char* MOCK_MICROPHONE_VARIABLE = "SHOTHARBOR_TEST_MOCK_MICROPHONE";

// Only a run driven by tests (--automation) that also asks for it gets the
// synthetic microphone; a user's run always records the real one.
bool use_mock_capture_devices(bool automation, const char* variable_value);

}  // namespace shotharbor::shell
