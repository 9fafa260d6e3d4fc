#include "platform/process.hpp"
#include "platform/linux/tied_start.hpp"

#include "util/bounded_output.hpp"
#include "util/os_error.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

extern char** environ;

namespace shotharbor::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd to wake us when the child ends while something else still
// holds its pipes, we look again this often.
constexpr std::int64_t EXIT_POLL_SLICE_MS = 50;
// Keeps a long time-out within poll's int argument.
constexpr std::int64_t MAX_POLL_MS = 60'000;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  // Close-on-exec, so a tool started by another thread at the same moment
  // never inherits our ends and keeps them open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The C views of an argument list and an environment; the strings live here.
struct CStrings {
  std::vector<std::string> storage;
  std::vector<char*> pointers;

  void finish() {
    pointers.clear();
    for (auto& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

CStrings make_argv(const ToolCall& call) {
  CStrings argv;
  argv.storage.reserve(call.args.size() + 1);
  argv.storage.push_back(call.program);
  for (const auto& arg : call.args) argv.storage.push_back(arg);
  argv.finish();
  return argv;
}

// Our environment with `extra` added; a name given in `extra` replaces ours.
CStrings make_envp(const EnvVars& extra) {
  CStrings envp;
  std::set<std::string, std::less<>> replaced;
  for (const auto& [name, value] : extra) replaced.insert(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    if (replaced.contains(text.substr(0, eq))) continue;
    envp.storage.emplace_back(text);
  }
  for (const auto& [name, value] : extra) envp.storage.push_back(name + "=" + value);
  envp.finish();
  return envp;
}

bool has_slash(std::string_view program) { return program.find('/') != std::string_view::npos; }

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file execvp would run, or the errno it would fail with.
std::expected<std::string, int> resolve_program(std::string_view program) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (has_slash(program)) return std::string(program);
  const char* path_var = std::getenv("PATH");
  const std::string search = path_var != nullptr ? path_var : "/bin:/usr/bin";
  int failure = ENOENT;
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    // An empty entry is the current folder, as for the shell.
    std::string dir = search.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(program);
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) failure = EACCES;
    start = end + 1;
  }
  return std::unexpected(failure);
}

// Someone else reaping it counts as gone.
bool child_has_exited(pid_t pid) { return peek_child(pid) != ChildState::Running; }

// The wait status, or nothing when the child was reaped elsewhere and its
// status is lost.
std::optional<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

// Reads whatever is available now into `sink`; closes the pipe at end of
// file, or when the sink wants no more (answers false).
template <class Sink>
void drain(Fd& fd, Sink&& sink) {
  std::array<char, 64 * 1024> buffer;
  while (fd.open()) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) fd.reset();
    } else if (n == 0) {
      fd.reset();
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else {
      fd.reset();
    }
  }
}

// Writes as much of the pending input as the pipe takes now. A tool that
// stops reading (closed its input or ended) is not an error of ours.
void feed(Fd& fd, std::string_view input, std::size_t& written, bool& broken_pipe) {
  while (fd.open() && written < input.size()) {
    const ssize_t n = ::write(fd.get(), input.data() + written, input.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else {
      if (errno == EPIPE) broken_pipe = true;
      fd.reset();
    }
  }
  if (written >= input.size()) fd.reset();
}

// Keeps SIGPIPE from ending the program while we write a tool's input, and
// swallows the one a closed pipe raised, so nothing else sees it later.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  ~SigpipeGuard() {
    if (raised && !already_pending_) {
      const timespec zero{};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  bool raised = false;

 private:
  sigset_t pipe_set_{};
  sigset_t old_mask_{};
  bool already_pending_ = false;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
};

// The end of a forked child's set-up: default signal handling, only the
// standard streams open, nothing blocked, then the tool; a failed exec is
// reported on `report_fd`. Async-signal-safe calls only.
[[noreturn]] void exec_in_child(const char* path, char** argv, char** envp, int report_fd) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  const int e = errno;
  (void)!::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

// The fork form of a start, for a tool that must end with the thread that
// starts it (posix_spawn cannot ask for the parent-death signal), which then
// gets `death_signal`. Answers the pid or the errno of a failed start.
std::expected<pid_t, int> start_ending_with_us(const std::string& path, char** argv, char** envp, int stdin_fd,
                                               int stdout_fd, int stderr_fd, int death_signal = SIGKILL) {
  auto status_pipe = make_pipe();
  if (!status_pipe) return std::unexpected(status_pipe.error());
  const int report_fd = status_pipe->write.get();
  const pid_t parent = ::getpid();
  Fd null_in(stdin_fd < 0 ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1);
  if (stdin_fd < 0 && !null_in.open()) return std::unexpected(errno);

  sigset_t all;
  sigset_t old_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  // vfork: the child borrows our memory until its exec instead of copying
  // our page tables, which for a process holding a web view costs
  // milliseconds a start. We wait meanwhile, with every signal blocked.
  const pid_t pid = ::vfork();
  if (pid == 0) {
    // Only system calls from here to exec: the memory is ours, not the child's.
    ::prctl(PR_SET_PDEATHSIG, death_signal);
    if (::getppid() != parent) ::_exit(127);  // we ended before the prctl
    ::setpgid(0, 0);
    ::dup2(stdin_fd >= 0 ? stdin_fd : null_in.get(), STDIN_FILENO);
    ::dup2(stdout_fd, STDOUT_FILENO);
    ::dup2(stderr_fd, STDERR_FILENO);
    exec_in_child(path.c_str(), argv, envp, report_fd);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  null_in.reset();
  status_pipe->write.reset();
  if (pid < 0) return std::unexpected(fork_error);

  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe->read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    reap(pid);
    return std::unexpected(child_error);
  }
  return pid;
}

}  // namespace

using util::os_error_text;

std::optional<std::filesystem::path> find_program(std::string_view program) {
  auto resolved = resolve_program(program);
  if (!resolved || !is_executable_file(*resolved)) return std::nullopt;
  return std::filesystem::path(*resolved);
}

std::expected<ProcessResult, std::string> run_process(const ToolCall& call, const RunOptions& options) {
  auto out = make_pipe();
  if (!out) return std::unexpected(os_error_text(out.error()));
  auto err = make_pipe();
  if (!err) return std::unexpected(os_error_text(err.error()));
  std::optional<Pipe> in;
  if (options.input) {
    auto made = make_pipe();
    if (!made) return std::unexpected(os_error_text(made.error()));
    in = std::move(*made);
  }

  SpawnSetup setup;
  if (in) {
    posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), STDERR_FILENO);
  // Descriptors another part of the program opened without close-on-exec
  // stay ours.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // The tool starts with default signal handling and its own process group,
  // so a time-out stops it together with anything it started.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  CStrings argv = make_argv(call);
  CStrings envp;
  if (!options.env.empty()) envp = make_envp(options.env);
  char** env = options.env.empty() ? environ : envp.pointers.data();

  // Blocked before the start so a tool that exits at once cannot raise
  // SIGPIPE between its start and our first write.
  std::optional<SigpipeGuard> sigpipe;
  if (in) sigpipe.emplace();

  pid_t pid = -1;
  if (options.end_with_us) {
    auto resolved = resolve_program(call.program);
    if (!resolved) return std::unexpected(os_error_text(resolved.error()));
    auto started = start_ending_with_us(*resolved, argv.pointers.data(), env, in ? in->read.get() : -1,
                                        out->write.get(), err->write.get());
    if (!started) return std::unexpected(os_error_text(started.error()));
    pid = *started;
  } else {
    const int spawn_error =
        ::posix_spawnp(&pid, call.program.c_str(), &setup.actions, &setup.attr, argv.pointers.data(), env);
    if (spawn_error != 0) return std::unexpected(os_error_text(spawn_error));
  }

  // The child's ends are its own now; holding them would keep end of file away.
  out->write.reset();
  err->write.reset();
  Fd input_fd;
  if (in) {
    in->read.reset();
    input_fd = std::move(in->write);
    set_nonblocking(input_fd.get());
  }
  Fd stdout_fd = std::move(out->read);
  Fd stderr_fd = std::move(err->read);
  set_nonblocking(stdout_fd.get());
  set_nonblocking(stderr_fd.get());
  Fd pidfd(open_pidfd(pid));
  if (options.on_start) options.on_start(static_cast<int>(pid));

  ProcessResult result;
  util::BoundedOutput stdout_kept(options.max_output);
  util::OutputTail stderr_kept(KEPT_STDERR_BYTES);
  const auto take_stdout = [&stdout_kept](std::string_view bytes) { return stdout_kept.append(bytes); };
  const auto take_stderr = [&stderr_kept](std::string_view bytes) {
    stderr_kept.append(bytes);
    return true;
  };
  const std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
  std::size_t written = 0;
  bool broken_pipe = false;
  if (input_fd.open() && input.empty()) input_fd.reset();

  const Clock::time_point deadline =
      options.no_timeout ? Clock::time_point::max() : Clock::now() + options.timeout;
  std::optional<Clock::time_point> kill_at;
  std::optional<int> status;

  while (true) {
    if (child_has_exited(pid)) {
      // After a time-out, take down what it left behind in its group while
      // its pid still names that group.
      if (kill_at) ::kill(-pid, SIGKILL);
      status = reap(pid);
      break;
    }
    const Clock::time_point now = Clock::now();
    if (!kill_at && now >= deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGTERM);
      kill_at = now + KILL_GRACE;
    }
    if (kill_at && now >= *kill_at) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      status = reap(pid);
      break;
    }

    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    auto watch = [&](const Fd& fd, short events) -> pollfd* {
      if (!fd.open()) return nullptr;
      fds[count] = pollfd{fd.get(), events, 0};
      return &fds[count++];
    };
    pollfd* out_poll = watch(stdout_fd, POLLIN);
    pollfd* err_poll = watch(stderr_fd, POLLIN);
    pollfd* in_poll = watch(input_fd, POLLOUT);
    watch(pidfd, POLLIN);

    const Clock::time_point wake = kill_at ? *kill_at : deadline;
    const auto wait_ms = std::clamp<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count(), 0,
                                                  pidfd.open() ? MAX_POLL_MS : EXIT_POLL_SLICE_MS);
    const int ready = ::poll(fds.data(), count, static_cast<int>(wait_ms));
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Cannot wait on the pipes any more; fall back to slices.
      ::usleep(EXIT_POLL_SLICE_MS * 1000);
      continue;
    }
    if (out_poll && out_poll->revents != 0) drain(stdout_fd, take_stdout);
    if (err_poll && err_poll->revents != 0) drain(stderr_fd, take_stderr);
    if (stdout_kept.exceeded() && !result.output_exceeded) {
      // Whatever it is producing, it is not what we asked for: no grace.
      result.output_exceeded = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      kill_at = Clock::now();
    }
    if (in_poll && in_poll->revents != 0) {
      if ((in_poll->revents & (POLLERR | POLLHUP)) != 0 && (in_poll->revents & POLLOUT) == 0) {
        input_fd.reset();
      } else {
        feed(input_fd, input, written, broken_pipe);
      }
    }
  }

  // What the tool wrote before it ended is still in the pipes; anything later
  // would come from something it left running, which we do not wait for.
  drain(stdout_fd, take_stdout);
  drain(stderr_fd, take_stderr);
  result.output_exceeded = stdout_kept.exceeded();
  result.stdout_data = stdout_kept.take();
  result.stderr_data = stderr_kept.text();
  if (sigpipe) sigpipe->raised = broken_pipe;

  if (status && WIFEXITED(*status)) {
    result.exit_code = WEXITSTATUS(*status);
  } else if (status && WIFSIGNALED(*status)) {
    result.signal = WTERMSIG(*status);
  }
  return result;
}

std::expected<void, std::string> spawn_detached(const ToolCall& call, const EnvVars& env) {
  auto resolved = resolve_program(call.program);
  if (!resolved) return std::unexpected(os_error_text(resolved.error()));

  // Everything the child needs is built here: between fork and exec it may
  // only make async-signal-safe calls.
  const std::string path = std::move(*resolved);
  CStrings argv = make_argv(call);
  CStrings envp = make_envp(env);
  auto status_pipe = make_pipe();
  if (!status_pipe) return std::unexpected(os_error_text(status_pipe.error()));
  const int report_fd = status_pipe->write.get();

  // No handler of ours may run in the child before it resets them.
  sigset_t all;
  sigset_t old_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old_mask);

  const pid_t middle = ::_Fork();
  if (middle == 0) {
    // The middle child only starts the real one and exits, so the tool is
    // adopted by init and never becomes a zombie of ours.
    const pid_t tool = ::_Fork();
    if (tool != 0) {
      if (tool < 0) {
        const int e = errno;
        (void)!::write(report_fd, &e, sizeof e);
      }
      ::_exit(0);
    }
    ::setsid();
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
      if (null_fd > STDERR_FILENO) ::close(null_fd);
    }
    exec_in_child(path.c_str(), argv.pointers.data(), envp.pointers.data(), report_fd);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  status_pipe->write.reset();
  if (middle < 0) return std::unexpected(os_error_text(fork_error));
  reap(middle);

  // End of file: the tool's exec closed the pipe. A number: why it failed.
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe->read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) return std::unexpected(os_error_text(child_error));
  return {};
}

std::expected<int, std::string> start_tied_child(const ToolCall& call, const EnvVars& env, int stdin_fd,
                                                 int stdout_fd, int stderr_fd, int death_signal) {
  auto resolved = resolve_program(call.program);
  if (!resolved) return std::unexpected(os_error_text(resolved.error()));
  CStrings argv = make_argv(call);
  CStrings envp = make_envp(env);
  auto started = start_ending_with_us(*resolved, argv.pointers.data(), envp.pointers.data(), stdin_fd, stdout_fd,
                                      stderr_fd, death_signal);
  if (!started) return std::unexpected(os_error_text(started.error()));
  return static_cast<int>(*started);
}

ChildState peek_child(int pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ChildState::Gone;
  return info.si_pid == pid ? ChildState::Ended : ChildState::Running;
}

// Through syscall: this glibc's header lacks C linkage for it.
int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace shotharbor::platform
