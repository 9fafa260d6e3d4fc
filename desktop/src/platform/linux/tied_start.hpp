#pragma once
// The start of a child tied to the life of the thread that starts it: the
// kernel sends it `death_signal` when that thread ends, the program's own end
// (a crash or a kill included) among them. It runs in its own process group
// with default signal handling and only the three streams given (a negative
// `stdin_fd` is /dev/null). Shared by the Linux forms of the process seam.

#include "platform/process.hpp"

#include <expected>
#include <string>

namespace shotharbor::platform {

enum class ChildState { Running, Ended, Gone };
// A child of ours, asked without reaping it: Gone when it was reaped already
// (by its owner, who is dealing with it).
ChildState peek_child(int pid);
// A descriptor that becomes readable when the child ends, or -1 on kernels
// without one.
int open_pidfd(int pid);

// The child's pid, or why it could not be started ("No such file or
// directory (os error 2)").
std::expected<int, std::string> start_tied_child(const ToolCall& call, const EnvVars& env, int stdin_fd,
                                                 int stdout_fd, int stderr_fd, int death_signal);

}  // namespace shotharbor::platform
