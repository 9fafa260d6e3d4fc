#pragma once
// Finding and signalling the other running copies of this program: only
// processes of the same user, matched by the executable's name (and, for a
// test run, by the home they were started with).

#include "platform/tool_call.hpp"

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::platform {

enum class StopSignal { Term, Kill };

// Which processes of our own user count as copies of the program.
struct InstanceMatch {
  // The executable's name as the process table shows it.
  std::string executable_name;
  // When set, only a process whose environment holds exactly this HOME. A
  // test run sets it to its own home, so a copy of the program that runs for
  // real beside the tests is neither counted nor signalled by them.
  std::optional<std::string> home;
};

// Processes of our own user that `match`, in ascending id order, never our
// own process.
std::vector<pid_t> processes_named(const InstanceMatch& match);

// Whether `pid` is a live process of our own user that `match`.
bool is_process_named(pid_t pid, const InstanceMatch& match);

// Sends the signal only to a process of our own user that `match`; answers
// whether it was sent.
bool signal_process(pid_t pid, StopSignal signal, const InstanceMatch& match);

// Ends our own child processes whose executable's name starts with
// `name_prefix`: asked to stop, then killed once `wait` has passed; returns
// once they are gone (or a second wait has passed). Answers how many there
// were.
std::size_t end_child_processes(std::string_view name_prefix, std::chrono::milliseconds wait);

// What tells a process from a later one that got the same id: the moment it
// started (clock ticks since boot), with its group and owner.
struct ProcessIdentity {
  std::uint64_t start_ticks = 0;
  pid_t group = 0;
  bool ours = false;   // runs as our own user
  bool ended = false;  // a zombie: ended, not yet reaped by its parent
  bool operator==(const ProcessIdentity&) const = default;
};
// Nothing when no such process exists (or it cannot be read).
std::optional<ProcessIdentity> process_identity(pid_t pid);

// The name of an executable path as the process table shows it: the file
// name, without the " (deleted)" that marks a replaced binary.
std::string executable_name_of(std::string_view exe_link);

// The build fingerprint "<mtime seconds>-<size>" of a file, or nothing when
// it cannot be read; seconds before the epoch count as 0.
std::optional<std::string> file_fingerprint(const std::filesystem::path& file);

namespace macos {
ToolCall ps_comm_command(std::uint32_t pid);                  // ps -p PID -o comm=
ToolCall pgrep_command(std::string_view process_name);        // pgrep -x NAME
ToolCall kill_command(StopSignal signal, std::uint32_t pid);  // kill -TERM PID
}  // namespace macos

}  // namespace shotharbor::platform
