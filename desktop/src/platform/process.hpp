#pragma once
// Running external tools: an explicit argument list (never a shell), standard
// input from /dev/null unless we feed it text, both output streams drained
// while the tool runs, a bounded wait, and every child reaped.
//
//   auto result = platform::run_process({"pactl", {"list", "short", "sources"}}, {.timeout = 3s});
//   if (result && result->success()) parse(result->stdout_data);
//
// Safe to call from many threads at once.

#include "util/os_error.hpp"
#include "platform/tool_call.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shotharbor::platform {

// Variables added to (or replacing those of) our own environment for a child.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

// What a tool may write on standard output unless the caller says otherwise.
inline constexpr std::size_t DEFAULT_MAX_OUTPUT = 16 * 1024 * 1024;
// Standard error is kept as its last bytes only: where a tool says why it failed.
inline constexpr std::size_t KEPT_STDERR_BYTES = 64 * 1024;

struct RunOptions {
  // How long the tool may run before it is stopped: TERM to its process
  // group, then KILL after `KILL_GRACE`.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Written to the tool's standard input, which is then closed; without it
  // the tool reads /dev/null.
  std::optional<std::string> input;
  EnvVars env;
  // No time-out at all: for a tool the user ends (an interactive selection).
  bool no_timeout = false;
  // The tool gets KILL when the thread that started it ends, the program's
  // quit included, so a tool still waiting on the user never outlives us.
  bool end_with_us = false;
  // Told the tool's pid (also its process group) once it runs, so a caller
  // can stop a tool that waits on the user; the pid is reaped by the time
  // run_process returns.
  std::function<void(int pid)> on_start;
  // The most of standard output we take: a tool that writes more is killed
  // (with its process group) at once and its run says `output_exceeded`.
  std::size_t max_output = DEFAULT_MAX_OUTPUT;
};

// How long a timed-out tool has to end after TERM before it gets KILL.
inline constexpr std::chrono::milliseconds KILL_GRACE{500};

struct ProcessResult {
  // Set when the tool exited on its own.
  std::optional<int> exit_code;
  // Set when a signal ended it (also after a time-out).
  std::optional<int> signal;
  // What the tool wrote, as raw bytes: all of standard output (up to
  // `max_output`), the last KEPT_STDERR_BYTES of standard error.
  std::string stdout_data;
  std::string stderr_data;
  bool timed_out = false;
  // It wrote more than `max_output` and was killed for it.
  bool output_exceeded = false;

  // Exited with status 0 within the time and output allowed.
  bool success() const { return !timed_out && !output_exceeded && exit_code == 0; }
};

// Starts `call` and waits for it, at most `options.timeout` plus the kill grace
// (unless `options.no_timeout`).
// A program without a slash is looked up on our PATH. The only error is a tool
// that could not be started, as "No such file or directory (os error 2)".
std::expected<ProcessResult, std::string> run_process(const ToolCall& call, const RunOptions& options = {});

// Starts `call` and does not wait: the tool runs in its own session with its
// standard streams on /dev/null, and is never left as a zombie of ours.
// Answers the start error when it could not be started.
std::expected<void, std::string> spawn_detached(const ToolCall& call, const EnvVars& env = {});

// Where `program` would be started from: itself when it contains a slash,
// else the first executable file of that name in a folder of PATH.
std::optional<std::filesystem::path> find_program(std::string_view program);

// An operating-system error as the system's message and its number:
// "No such file or directory (os error 2)".
using util::os_error_text;

}  // namespace shotharbor::platform
