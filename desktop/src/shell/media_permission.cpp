/*
 * Two stateless decisions, each needing its flag and an exact match: AudioAndVideo is denied, and
 * "true" or an unset variable counts as no.
 */
#include "shell/media_permission.hpp"

#include <string_view>

namespace shotharbor::shell {

bool allow_permission(PermissionKind kind, bool own_page) { return own_page && kind == PermissionKind::AudioCapture; }

bool use_mock_capture_devices(bool automation, const char* variable_value) {
  return automation && variable_value != nullptr && std::string_view(variable_value) == "1";
}

}  // namespace shotharbor::shell
