// Linux form of the Dock icon: there is no Dock.

#include "platform/dock.hpp"

namespace shotharbor::platform {

std::expected<void, std::string> set_dock_visible(bool) { return {}; }

}  // namespace shotharbor::platform

namespace shotharbor::platform {

// X11 desktops have no activation policy; the window's task-bar hint already
// keeps the program out of the task bar.
void set_activation_policy(ActivationPolicy) {}

}  // namespace shotharbor::platform
