#include "platform/instances.hpp"

namespace shotharbor::platform::macos {

ToolCall ps_comm_command(std::uint32_t pid) { return {"ps", {"-p", std::to_string(pid), "-o", "comm="}}; }

ToolCall pgrep_command(std::string_view process_name) { return {"pgrep", {"-x", std::string(process_name)}}; }

ToolCall kill_command(StopSignal signal, std::uint32_t pid) {
  return {"kill", {signal == StopSignal::Term ? "-TERM" : "-KILL", std::to_string(pid)}};
}

}  // namespace shotharbor::platform::macos
