#pragma once
// UTF-8 checks for texts that reach us as raw bytes: file paths and the
// desktop program's output.

#include <string>
#include <string_view>

namespace shotharbor::native_host {

bool is_valid_utf8(std::string_view bytes);

// The text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace shotharbor::native_host
