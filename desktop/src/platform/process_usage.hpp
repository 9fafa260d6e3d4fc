#pragma once
// How much work a running process of ours has done: what tells a busy tool
// from a hung one when it writes nothing we can watch.

#include <cstdint>
#include <optional>

namespace shotharbor::platform {

// The processor time `pid` has used so far, in clock ticks; nothing when it
// cannot be read (gone, or not ours to look at).
std::optional<std::uint64_t> cpu_time_ticks(int pid);

}  // namespace shotharbor::platform
