#include "platform/opener.hpp"

namespace shotharbor::platform::macos {

ToolCall open_command(std::string_view uri) { return ToolCall{"open", {std::string(uri)}}; }

}  // namespace shotharbor::platform::macos
