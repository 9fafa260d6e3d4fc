#pragma once
// The privacy permissions the program needs (screen recording, accessibility,
// microphone, notifications) and the system settings panels where the user
// grants them. Nothing here grants anything; only the screen-recording reset
// changes a permission, and only where the system has one.
//
// On X11 there are no privacy gates: screen recording and accessibility are
// always allowed, and the microphone counts as available when PulseAudio (or
// PipeWire's PulseAudio server) lists a capture source that is not a monitor.
// The macOS forms are kept as pure functions.

#include "platform/process.hpp"
#include "platform/tool_call.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shotharbor::permissions {

struct PermissionStatus {
  bool screenRecording = false;
  bool accessibility = false;
  bool microphone = false;
  bool notifications = false;
  bool operator==(const PermissionStatus&) const = default;
};

// {"screenRecording", "accessibility", "microphone", "notifications"}, in that order.
nlohmann::ordered_json to_json(const PermissionStatus& status);

// The settings panels the page can ask for.
enum class Pane { ScreenRecording, Microphone, Accessibility, InputMonitoring, Notifications, StartupApps };

// How long the microphone check waits for `pactl`.
inline constexpr std::chrono::milliseconds MICROPHONE_CHECK_WAIT{3000};

// Synchronous: waits (bounded) for the microphone check.
PermissionStatus check_permissions();

// True only when `pactl list short sources` ran, exited 0 and listed a source
// that is not a monitor of an output.
bool microphone_available(std::chrono::milliseconds wait = MICROPHONE_CHECK_WAIT);

// Whether `pactl list short sources` output names a capture source: a line
// whose second tab-separated field does not end in ".monitor".
bool lists_capture_source(std::string_view pactl_short_sources);

// The desktop's closest settings panel for `pane`, or nothing when there is
// none (X11 has no screen-recording, accessibility-trust or input-monitoring
// control) or GNOME Settings is not installed.
std::optional<platform::ToolCall> settings_panel_command(Pane pane, bool gnome_control_center_installed);

// Opens the pane's panel without waiting. Panes with no meaning here open
// nothing and succeed; the sound and notification panels the page offers as
// buttons fail with what kept them from opening, so the user is told.
std::expected<void, std::string> open_pane(Pane pane);

// Why the page's sound or notification panel could not be opened: GNOME
// Settings is missing (`start_error` empty) or could not be started.
std::string pane_not_opened_text(Pane pane, std::string_view start_error);

// There is no screen-recording permission to reset on X11; this opens the
// screen-recording pane (where one exists) as the reset would afterwards.
void reset_screen_permission();

namespace macos {

// The Swift script that prints "yes" when audio capture is authorized.
std::string microphone_script();
// `swift -e <script>`.
platform::ToolCall microphone_check_command();
// Started, exited 0, and printed exactly "yes" apart from surrounding white space.
bool microphone_granted(const std::expected<platform::ProcessResult, std::string>& run);

// The System Settings URL of a pane.
std::string_view pane_url(Pane pane);
// `open <url>`.
platform::ToolCall open_pane_command(Pane pane);
// `tccutil reset ScreenCapture <app id>`.
platform::ToolCall reset_screen_command(std::string_view app_id);

}  // namespace macos

}  // namespace shotharbor::permissions
