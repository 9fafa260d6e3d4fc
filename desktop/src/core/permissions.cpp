#include "core/permissions.hpp"

#include "core/logging.hpp"

#include <cctype>

namespace shotharbor::permissions {

namespace {

constexpr std::string_view MODULE = "shotharbor_desktop_lib::permissions";
constexpr std::string_view CONTROL_CENTER = "gnome-control-center";
constexpr std::string_view MONITOR_SUFFIX = ".monitor";

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

nlohmann::ordered_json to_json(const PermissionStatus& status) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["screenRecording"] = status.screenRecording;
  json["accessibility"] = status.accessibility;
  json["microphone"] = status.microphone;
  json["notifications"] = status.notifications;
  return json;
}

PermissionStatus check_permissions() {
  return PermissionStatus{
      .screenRecording = true,
      .accessibility = true,
      .microphone = microphone_available(),
      // The notification permission is not asked for anywhere.
      .notifications = true,
  };
}

bool lists_capture_source(std::string_view output) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);

    // index, name, driver, sample spec, state
    const auto first_tab = line.find('\t');
    if (first_tab == std::string_view::npos) continue;
    std::string_view name = line.substr(first_tab + 1);
    name = trim(name.substr(0, name.find('\t')));
    if (!name.empty() && !name.ends_with(MONITOR_SUFFIX)) return true;
  }
  return false;
}

bool microphone_available(std::chrono::milliseconds wait) {
  auto run = platform::run_process({"pactl", {"list", "short", "sources"}}, {.timeout = wait});
  if (!run) {
    logging::debug(MODULE, "pactl could not start", {{"error", run.error()}});
    return false;
  }
  if (!run->success()) {
    logging::debug(MODULE, "pactl failed",
                   {{"timed_out", run->timed_out ? "true" : "false"},
                    {"exit_code", run->exit_code ? std::to_string(*run->exit_code) : "none"},
                    {"stderr", std::string(trim(run->stderr_data))}});
    return false;
  }
  return lists_capture_source(run->stdout_data);
}

std::optional<platform::ToolCall> settings_panel_command(Pane pane, bool gnome_control_center_installed) {
  if (!gnome_control_center_installed) return std::nullopt;
  auto panel = [](std::string_view name) {
    return platform::ToolCall{std::string(CONTROL_CENTER), {std::string(name)}};
  };
  switch (pane) {
    // Input devices and their levels are where a missing microphone is fixed.
    case Pane::Microphone:
      return panel("sound");
    case Pane::Notifications:
      return panel("notifications");
    // No X11 control exists for these, and GNOME Settings keeps no list of
    // startup applications.
    case Pane::ScreenRecording:
    case Pane::Accessibility:
    case Pane::InputMonitoring:
    case Pane::StartupApps:
      return std::nullopt;
  }
  return std::nullopt;
}

void open_pane(Pane pane) {
  const bool installed = platform::find_program(CONTROL_CENTER).has_value();
  auto call = settings_panel_command(pane, installed);
  if (!call) return;
  if (auto started = platform::spawn_detached(*call); !started) {
    logging::debug(MODULE, "settings panel did not open", {{"program", call->program}, {"error", started.error()}});
  }
}

void reset_screen_permission() { open_pane(Pane::ScreenRecording); }

namespace macos {

std::string microphone_script() {
  return "\n"
         "import AVFoundation\n"
         "let s = AVCaptureDevice.authorizationStatus(for: .audio)\n"
         "print(s == .authorized ? \"yes\" : \"no\")\n";
}

platform::ToolCall microphone_check_command() { return platform::ToolCall{"swift", {"-e", microphone_script()}}; }

bool microphone_granted(const std::expected<platform::ProcessResult, std::string>& run) {
  return run && run->success() && trim(run->stdout_data) == "yes";
}

std::string_view pane_url(Pane pane) {
  switch (pane) {
    case Pane::ScreenRecording:
      return "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    case Pane::Microphone:
      return "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
    case Pane::Accessibility:
      return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    case Pane::InputMonitoring:
      return "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent";
    case Pane::Notifications:
      return "x-apple.systempreferences:com.apple.Notifications-Settings.extension";
    case Pane::StartupApps:
      return "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
  }
  return {};
}

platform::ToolCall open_pane_command(Pane pane) { return platform::ToolCall{"open", {std::string(pane_url(pane))}}; }

platform::ToolCall reset_screen_command(std::string_view app_id) {
  return platform::ToolCall{"tccutil", {"reset", "ScreenCapture", std::string(app_id)}};
}

}  // namespace macos

}  // namespace shotharbor::permissions
