#pragma once
// The one wording of an operating-system error in our messages:
// "No such file or directory (os error 2)".

#include <string>

namespace shotharbor::util {

std::string os_error_text(int err);

}  // namespace shotharbor::util
