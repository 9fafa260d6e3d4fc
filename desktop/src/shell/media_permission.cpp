#include "shell/media_permission.hpp"

namespace shotharbor::shell {

bool allow_permission(PermissionKind kind, bool own_page) { return own_page && kind == PermissionKind::AudioCapture; }

}  // namespace shotharbor::shell
