#pragma once
// UTF-8 checks for text that comes from outside (file names, logs, stored
// files): well-formed means no overlong forms, surrogates or values past
// U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace shotharbor::utf8 {

// The length of the well-formed sequence at `i`, or 0 when the bytes there
// are not one.
std::size_t sequence_at(std::string_view text, std::size_t i);

bool is_valid(std::string_view text);

// Bad bytes become U+FFFD, one each.
std::string lossy(std::string_view text);

}  // namespace shotharbor::utf8
