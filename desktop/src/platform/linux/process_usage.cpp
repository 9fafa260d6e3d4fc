#include "platform/process_usage.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string>

namespace shotharbor::platform {

std::optional<std::uint64_t> cpu_time_ticks(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  // The name in parentheses may hold spaces: the fields start after the last ")".
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  // After the name: state is field 3; user and system time are 14 and 15.
  for (int index = 3; index < 14; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  return user + system;
}

}  // namespace shotharbor::platform
