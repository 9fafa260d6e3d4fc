#pragma once
// A long-running child the caller ends itself (a recorder): explicit argument
// list, standard output on /dev/null, standard input on /dev/null or a pipe
// we write to, and standard error drained on a thread of its own while it
// runs (a full pipe would stall the child), keeping only its first bytes.
// The object owns the process: dropping it while the child still runs kills
// and reaps it, so no child outlives its owner and none is left a zombie.
// Nor does it outlive the program: however the program ends (a crash or a
// KILL included), the child is killed with it; a recorder's file, written in
// fragments, keeps all but its last second.

#include "platform/process.hpp"
#include "platform/tool_call.hpp"

#include <cstddef>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace shotharbor::platform {

struct ExitStatus {
  std::optional<int> code;    // exited on its own
  std::optional<int> signal;  // ended by a signal
  bool operator==(const ExitStatus&) const = default;
};

// "Some(1)" for an exit code, "None" for a signal: how the recorder's end is told.
std::string exit_status_text(const ExitStatus& status);

struct ChildOptions {
  // Standard input is a pipe for write_input instead of /dev/null.
  bool input_pipe = false;
  EnvVars env;
};

class ChildProcess {
 public:
  // How much of standard error is kept; the rest is read and dropped.
  static constexpr std::size_t KEPT_ERROR_BYTES = 64 * 1024;

  static std::expected<ChildProcess, std::string> start(const ToolCall& call, const ChildOptions& options = {});

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const;

  // Without blocking: nothing while it runs, its status once it ended (it is
  // reaped then), or the system's error text when it cannot be asked.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Blocks until it ended and is reaped.
  ExitStatus wait();
  // Blocks until it ended or `limit` passed, whichever comes first, without
  // reaping it: a loop that watches a child wakes the moment it ends.
  void wait_for_end(std::chrono::milliseconds limit);
  // A new descriptor, the caller's to close, that turns readable the moment
  // the child ends (a pidfd), without reaping it: an event loop waits on it
  // without a thread. -1 where the kernel has none.
  int exit_descriptor() const;
  // Sends `sig` unless it was already reaped; false when that failed.
  bool signal(int sig);
  // KILL and reap.
  ExitStatus kill_and_wait();

  // Writes to the input pipe (when there is one); false when it is gone.
  bool write_input(std::string_view text);

  // The first KEPT_ERROR_BYTES of its standard error so far; after wait()
  // everything it wrote (up to that limit).
  std::string error_output() const;

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The first line of `text` that is not blank, untrimmed ("\r" before a line
// end removed), or nothing.
std::optional<std::string> first_nonblank_line(std::string_view text);

}  // namespace shotharbor::platform
