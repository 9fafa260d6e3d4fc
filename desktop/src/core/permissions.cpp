/*
 * Reports which permissions hold and opens the desktop panel where the user can change them. The
 * microphone answer comes from running pactl and scanning its list; the other three are fixed. For
 * panels, settings_panel_command picks the tool, open_pane starts it, and pane_not_opened_text
 * words the failure for the user. The macos functions build commands or judge a finished run, and
 * start no process themselves.
 */
#include "core/permissions.hpp"

#include "core/logging.hpp"

#include <fmt/format.h>

#include <cctype>

namespace shotharbor::permissions {

namespace {

constexpr std::string_view MODULE = "shotharbor_desktop_lib::permissions";
constexpr std::string_view CONTROL_CENTER = "gnome-control-center";
constexpr std::string_view MONITOR_SUFFIX = ".monitor";

std::string_view trim(std::string_view text) {
  // The cast matters: isspace is undefined for a negative char, which any non-ASCII byte can be
  // where char is signed.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

nlohmann::ordered_json to_json(const PermissionStatus& status) {
  // ordered_json writes keys in the order they are assigned; a plain json object would sort
  // "accessibility" to the front.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["screenRecording"] = status.screenRecording;
  json["accessibility"] = status.accessibility;
  json["microphone"] = status.microphone;
  json["notifications"] = status.notifications;
  return json;
}

// Nothing is cached: each call runs pactl again, so a microphone plugged in since the last call is
// seen, at the price of a possible wait of up to MICROPHONE_CHECK_WAIT.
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
    // The last line may lack a newline. Without the npos case, end + 1 would wrap to 0 and the
    // loop would read the same line for ever.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);

    // index, name, driver, sample spec, state
    const auto first_tab = line.find('\t');
    if (first_tab == std::string_view::npos) continue;
    std::string_view name = line.substr(first_tab + 1);
    name = trim(name.substr(0, name.find('\t')));
    // A line "0<tab>out.monitor<tab>..." is passed over, since a monitor records what an output
    // plays; "1<tab>mic<tab>..." ends the search with true.
    if (!name.empty() && !name.ends_with(MONITOR_SUFFIX)) return true;
  }
  return false;
}

// A pactl that is missing, fails or runs out of time counts as no microphone. The caller cannot
// tell these apart from an empty list; the debug log can.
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

// Whether GNOME Settings is installed is passed in, so the choice depends on the arguments alone.
// The switch has no default label, which lets compiler warnings point out a Pane added later; the
// return after it covers values outside the enum.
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

// An empty start_error selects the "not installed" wording. Panes other than Notifications read as
// "sound", so this text suits just the two panes that open_pane calls offered.
std::string pane_not_opened_text(Pane pane, std::string_view start_error) {
  const std::string_view what = pane == Pane::Notifications ? "notification" : "sound";
  if (start_error.empty()) {
    return fmt::format("Nothing could be opened: GNOME Settings is not installed. Open your desktop's {} settings "
                       "yourself.",
                       what);
  }
  return fmt::format("Nothing could be opened: GNOME Settings did not start ({}). Open your desktop's {} settings "
                     "yourself.",
                     start_error, what);
}

std::expected<void, std::string> open_pane(Pane pane) {
  // Only these two are offered to the user here; the others have no panel on
  // X11 and nothing is promised for them.
  const bool offered = pane == Pane::Microphone || pane == Pane::Notifications;
  const bool installed = platform::find_program(CONTROL_CENTER).has_value();
  // No call means either no panel for this pane or no GNOME Settings. The offered flag separates
  // them: StartupApps succeeds quietly, Microphone returns the text. A pane given a panel in
  // settings_panel_command needs adding to offered too, or a missing GNOME Settings would go
  // unreported.
  auto call = settings_panel_command(pane, installed);
  if (!call) {
    if (!offered) return {};
    return std::unexpected(pane_not_opened_text(pane, ""));
  }
  if (auto started = platform::spawn_detached(*call); !started) {
    logging::debug(MODULE, "settings panel did not open", {{"program", call->program}, {"error", started.error()}});
    return std::unexpected(pane_not_opened_text(pane, started.error()));
  }
  return {};
}

// settings_panel_command has no panel for ScreenRecording, so no program is started and the
// discarded result is a success.
void reset_screen_permission() { (void)open_pane(Pane::ScreenRecording); }

namespace macos {

// Reading authorizationStatus does not prompt the user; any state other than authorized, such as
// not yet asked, prints "no".
std::string microphone_script() {
  return "\n"
         "import AVFoundation\n"
         "let s = AVCaptureDevice.authorizationStatus(for: .audio)\n"
         "print(s == .authorized ? \"yes\" : \"no\")\n";
}

platform::ToolCall microphone_check_command() { return platform::ToolCall{"swift", {"-e", microphone_script()}}; }

// The order of the tests matters: run holds a result to look into only when the process started.
// Swift's print ends with a newline, hence the trim.
bool microphone_granted(const std::expected<platform::ProcessResult, std::string>& run) {
  return run && run->success() && trim(run->stdout_data) == "yes";
}

// The views point at string literals and stay valid for the whole run. The four privacy panes
// share one base URL and differ in the anchor after the '?'.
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

// The app id limits the reset to one application; tccutil without it resets the permission for
// every application.
platform::ToolCall reset_screen_command(std::string_view app_id) {
  return platform::ToolCall{"tccutil", {"reset", "ScreenCapture", std::string(app_id)}};
}

}  // namespace macos

}  // namespace shotharbor::permissions
