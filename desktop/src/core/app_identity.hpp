#pragma once
// Who this program is, as it introduces itself in logs, manifests and replies.

#include "build_config.hpp"

#include <string_view>

namespace shotharbor::identity {

inline constexpr std::string_view VERSION = "0.2.1";
inline constexpr std::string_view PRODUCT_NAME = build::PRODUCT_NAME;

}  // namespace shotharbor::identity
