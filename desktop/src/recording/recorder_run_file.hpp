#pragma once
// The run file: one small file in the private temporary folder naming the
// recorder that runs now (its pid and start time, and the file it writes).
// The program ends its recorders however it ends, but a recorder that still
// outlived it (the program was killed during a stop, or the tie failed) is
// found through this file at the next start and ended there, never by its
// name alone: only that very process, of our own user, is signalled.

#include <chrono>
#include <filesystem>
#include <string>

namespace shotharbor::recording {

inline constexpr std::string_view RUN_FILE_NAME = "shotharbor-recorder.run";

// Names the recorder `pid` that writes `output`; a failure is logged.
void note_recorder(int pid, const std::string& output);
// Removes the run file when it names `pid` (ended and reaped).
void forget_recorder(int pid);

// Ends the recorder the run file names when that process still runs: TERM
// to its process group, so it finishes its file, and KILL once the file has
// not changed for `stall`. The run file goes either way. Answers whether a
// recorder was ended.
bool end_stray_recorder(std::chrono::milliseconds stall);

}  // namespace shotharbor::recording
