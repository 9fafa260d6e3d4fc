/*
 * Formats an errno value as the system's text and its number.
 */
#include "util/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace shotharbor::util {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace shotharbor::util
