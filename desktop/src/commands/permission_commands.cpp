// The permission status and the commands that open the system settings panes.
// A pane with no panel here opens nothing; the sound and notification panels,
// which the page offers as buttons, fail with why they did not open.

#include "commands/registry.hpp"
#include "core/permissions.hpp"

namespace shotharbor::commands {

namespace {

using permissions::Pane;

std::expected<Json, std::string> check_permissions(AppHandle&) {
  return Json(permissions::to_json(permissions::check_permissions()));
}

template <Pane P>
std::expected<void, std::string> open_pane(AppHandle&) {
  return permissions::open_pane(P);
}

std::expected<void, std::string> reset_screen_permission(AppHandle&) {
  permissions::reset_screen_permission();
  return {};
}

}  // namespace

void register_permission_commands(Dispatcher& dispatcher) {
  // On the runtime: the microphone check runs pactl, which may answer slowly.
  dispatcher.add(command("check_permissions", Runs::Task, check_permissions));
  dispatcher.add(command("reset_screen_permission", Runs::Main, reset_screen_permission));
  dispatcher.add(command("open_screen_permission_settings", Runs::Main, open_pane<Pane::ScreenRecording>));
  dispatcher.add(command("open_microphone_settings", Runs::Main, open_pane<Pane::Microphone>));
  dispatcher.add(command("open_accessibility_settings", Runs::Main, open_pane<Pane::Accessibility>));
  dispatcher.add(command("open_input_monitoring_permission_settings", Runs::Main, open_pane<Pane::InputMonitoring>));
  dispatcher.add(command("open_notifications_settings", Runs::Main, open_pane<Pane::Notifications>));
  dispatcher.add(command("open_startup_apps_settings", Runs::Main, open_pane<Pane::StartupApps>));
  // The page asks for these two panes under these names.
  dispatcher.add(command("open_microphone_permission_settings", Runs::Main, open_pane<Pane::Microphone>));
  dispatcher.add(command("open_accessibility_permission_settings", Runs::Main, open_pane<Pane::Accessibility>));
}

}  // namespace shotharbor::commands
