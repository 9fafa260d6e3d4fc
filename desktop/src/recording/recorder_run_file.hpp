#pragma once
// The run file: one small file in the private temporary folder naming every
// recorder that lives now (its pid and start time, and the file it writes):
// two can, one ending while the next starts.
// The program ends its recorders however it ends, but a recorder that still
// outlived it (the program was killed during a stop, or the tie failed) is
// found through this file at the next start and ended there, never by its
// name alone: only that very process, of our own user, is signalled.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace shotharbor::recording {

inline constexpr std::string_view RUN_FILE_NAME = "shotharbor-recorder.run";

// Adds the recorder `pid` that writes `output`; a failure is logged.
void note_recorder(int pid, const std::string& output);
// Takes `pid` (ended and reaped) out of the run file; the file goes with its
// last recorder.
void forget_recorder(int pid);

// Ends the recorders the run file names that still run: TERM to each one's
// process group, so it finishes its file, and KILL once its file has not
// changed for `stall`. Those it named go from the run file either way.
// Answers how many were ended.
std::size_t end_stray_recorders(std::chrono::milliseconds stall);

}  // namespace shotharbor::recording
