#pragma once
// An external program and its explicit argument list: no shell in between.

#include <string>
#include <vector>

namespace shotharbor::platform {

struct ToolCall {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ToolCall&) const = default;
};

}  // namespace shotharbor::platform
