// Linux form of the privacy permissions: there are none.

#include "platform/privacy.hpp"

namespace shotharbor::platform {

bool has_privacy_permissions() { return false; }

}  // namespace shotharbor::platform
