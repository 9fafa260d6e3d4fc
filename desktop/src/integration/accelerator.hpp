#pragma once
// Accelerator texts as the settings hold them ("CommandOrControl+Shift+C"):
// modifier names and one key joined by "+", in any letter case.

#include "platform/global_keys.hpp"

#include <optional>
#include <string_view>

namespace shotharbor::accelerator {

// The combination a text names, or nothing for an empty text, an unknown
// name, a modifier given twice, or not exactly one key. "CommandOrControl"
// and "CmdOrCtrl" are the Control key here.
std::optional<platform::KeyCombo> parse(std::string_view text);

}  // namespace shotharbor::accelerator
