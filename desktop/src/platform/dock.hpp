#pragma once
// The application's Dock icon. Only macOS has a Dock; elsewhere there is
// nothing to show or hide, and the window stays out of the task bar instead.

#include <expected>
#include <string>

namespace shotharbor::platform {

std::expected<void, std::string> set_dock_visible(bool visible);

// A regular application (with a Dock icon) while onboarding is shown, a
// menu-bar accessory otherwise.
enum class ActivationPolicy { Regular, Accessory };
void set_activation_policy(ActivationPolicy policy);

}  // namespace shotharbor::platform
