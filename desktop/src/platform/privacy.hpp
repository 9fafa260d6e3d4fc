#pragma once
// The system's privacy permissions (screen recording, microphone,
// accessibility). macOS grants them to one build, so a new build resets them
// and says so; X11 has no such permissions, so there is nothing to reset.

namespace shotharbor::platform {

// Whether this system keeps privacy permissions that a new build resets.
bool has_privacy_permissions();

}  // namespace shotharbor::platform
