// The settings commands: read and replace the settings, finish onboarding,
// and silence the update notice for one version.

#include "commands/registry.hpp"
#include "commands/settings_args.hpp"
#include "core/cleanup.hpp"
#include "core/config.hpp"
#include "core/state.hpp"
#include "integration/presentation.hpp"
#include "integration/shortcuts.hpp"

namespace shotharbor::commands {

namespace {

std::expected<nlohmann::ordered_json, std::string> get_settings(AppHandle& app) {
  return to_ipc_json(config::get_settings(app));
}

// The argument replaces the stored settings whole; nothing is merged.
std::expected<void, std::string> update_settings(AppHandle& app, Settings settings) {
  if (auto saved = config::save_settings(app, settings); !saved) return saved;
  config::apply_settings_effects(app);
  shortcuts::register_from_settings(app);
  return {};
}

std::expected<void, std::string> complete_onboarding(AppHandle& app) {
  Settings settings = config::get_settings(app);
  settings.onboardingComplete = true;
  if (auto saved = config::save_settings(app, settings); !saved) return saved;
  cleanup::apply_activation_policy_for_runtime(app);
  config::apply_settings_effects(app);
  return {};
}

// The version is stored as given, spaces and all: the update check compares it as is.
std::expected<void, std::string> dismiss_update_banner(AppHandle& app, std::string version) {
  Settings settings = config::get_settings(app);
  settings.dismissedUpdateVersion = std::move(version);
  return config::save_settings(app, settings);
}

// Only while onboarding is to be shown: a finished onboarding or a login
// launch leaves the window where it is.
std::expected<void, std::string> present_onboarding_window(AppHandle& app) {
  if (cleanup::should_present_onboarding(app)) tray::present_main_window(app, true);
  return {};
}

}  // namespace

void register_settings_commands(Dispatcher& dispatcher) {
  dispatcher.add(command("get_settings", Runs::Main, get_settings));
  dispatcher.add(command("present_onboarding_window", Runs::Main, present_onboarding_window));
  dispatcher.add(command("update_settings", Runs::Main, update_settings, {"settings"}));
  dispatcher.add(command("complete_onboarding", Runs::Main, complete_onboarding));
  dispatcher.add(command("dismiss_update_banner", Runs::Main, dismiss_update_banner, {"version"}));
}

}  // namespace shotharbor::commands
