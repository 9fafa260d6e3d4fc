#include "send_to_app.hpp"

#include "framing.hpp"
#include "messages.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace shotharbor::native_host {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Without a pidfd to wake us when the child ends, we look this often.
constexpr std::int64_t EXIT_POLL_SLICE_MS = 50;
constexpr std::int64_t MAX_POLL_MS = 60'000;
// Deeper output would overflow the stack when the reply is written out.
constexpr int MAX_OUTPUT_DEPTH = 128;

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
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(const Fd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

struct Captured {
  std::string data;
  std::size_t cap = 0;
  bool overflowed = false;
};

// Reads what is there now, keeping up to the cap; closes the pipe at its end.
void drain(Fd& fd, Captured& into) {
  std::array<char, 64 * 1024> buffer;
  while (fd.open()) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      const std::size_t keep = std::min(got, into.cap - into.data.size());
      into.data.append(buffer.data(), keep);
      if (keep < got) into.overflowed = true;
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

// Writes as much of the key line as the pipe takes now; a child that closed
// its input or ended is no error of ours.
void feed(Fd& fd, std::string_view input, std::size_t& written) {
  while (fd.open() && written < input.size()) {
    const ssize_t n = ::write(fd.get(), input.data() + written, input.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else {
      fd.reset();
    }
  }
  if (written >= input.size()) fd.reset();
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  return rc != 0 || info.si_pid == pid;
}

// The child's wait status. Failing to wait (no child: someone else reaped it,
// or SIGCHLD is ignored) leaves its outcome unknown, which is no success.
std::expected<int, std::string> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  return status;
}

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

struct ChildResult {
  int status = 0;
  bool timed_out = false;
  // Why its end could not be collected; then nothing it said counts.
  std::optional<std::string> wait_error;
  Captured out{{}, STDOUT_CAP};
  Captured err{{}, STDERR_CAP};
};

// Starts the program with `argv`, feeds it `input` (or /dev/null), collects
// both outputs and waits for it, killing it once `limit` has passed.
// Answers the start error's text when it could not be started.
std::expected<ChildResult, std::string> run_child(const std::vector<std::string>& args,
                                                  const std::optional<std::string>& input,
                                                  std::chrono::milliseconds limit) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  auto out = make_pipe();
  if (!out) return std::unexpected(os_error_text(out.error()));
  auto err = make_pipe();
  if (!err) return std::unexpected(os_error_text(err.error()));
  // The child reports a failed exec through this pipe; a successful exec
  // closes it.
  auto report = make_pipe();
  if (!report) return std::unexpected(os_error_text(report.error()));
  Fd child_stdin;
  Fd input_fd;
  if (input) {
    auto in = make_pipe();
    if (!in) return std::unexpected(os_error_text(in.error()));
    child_stdin = std::move(in->read);
    input_fd = std::move(in->write);
  } else {
    child_stdin = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!child_stdin.open()) return std::unexpected(os_error_text(errno));
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(os_error_text(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    // The child goes when the host goes, whoever ends the host.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int failure = 0;
    if (::dup2(child_stdin.get(), STDIN_FILENO) < 0 || ::dup2(out->write.get(), STDOUT_FILENO) < 0 ||
        ::dup2(err->write.get(), STDERR_FILENO) < 0) {
      failure = errno;
    } else {
      // Descriptors the browser gave us beyond the three stay ours.
      ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execv(argv[0], argv.data());
      failure = errno;
    }
    [[maybe_unused]] auto ignored = ::write(report->write.get(), &failure, sizeof failure);
    ::_exit(127);
  }

  child_stdin.reset();
  out->write.reset();
  err->write.reset();
  report->write.reset();
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report->read.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    (void)reap(pid);
    return std::unexpected(os_error_text(exec_error));
  }

  ChildResult result;
  Fd stdout_fd = std::move(out->read);
  Fd stderr_fd = std::move(err->read);
  set_nonblocking(stdout_fd);
  set_nonblocking(stderr_fd);
  const std::string line = input ? *input + "\n" : std::string();
  std::size_t written = 0;
  if (input_fd.open()) set_nonblocking(input_fd);
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  const Clock::time_point deadline = Clock::now() + limit;
  while (true) {
    if (has_exited(pid)) {
      auto status = reap(pid);
      if (status) {
        result.status = *status;
      } else {
        result.wait_error = status.error();
      }
      break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      ::kill(pid, SIGKILL);
      (void)reap(pid);
      result.timed_out = true;
      break;
    }

    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    auto watch = [&](const Fd& fd, short events) -> pollfd* {
      if (!fd.open()) return nullptr;
      fds[count] = pollfd{fd.get(), events, 0};
      return &fds[count++];
    };
    const pollfd* out_poll = watch(stdout_fd, POLLIN);
    const pollfd* err_poll = watch(stderr_fd, POLLIN);
    const pollfd* in_poll = watch(input_fd, POLLOUT);
    watch(pidfd, POLLIN);

    const auto wait_ms = std::clamp<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(),
                                                  0, pidfd.open() ? MAX_POLL_MS : EXIT_POLL_SLICE_MS);
    if (::poll(fds.data(), count, static_cast<int>(wait_ms)) < 0) {
      if (errno != EINTR) ::usleep(EXIT_POLL_SLICE_MS * 1000);
      continue;
    }
    if (out_poll != nullptr && out_poll->revents != 0) drain(stdout_fd, result.out);
    if (err_poll != nullptr && err_poll->revents != 0) drain(stderr_fd, result.err);
    if (in_poll != nullptr && in_poll->revents != 0) {
      if ((in_poll->revents & POLLOUT) == 0) {
        input_fd.reset();
      } else {
        feed(input_fd, line, written);
      }
    }
  }
  // What it wrote before it ended is still in the pipes. We do not wait for
  // an end of file: something it left running may hold them open.
  drain(stdout_fd, result.out);
  drain(stderr_fd, result.err);
  return result;
}

std::expected<json, std::string> parse_output(const std::string& bytes) {
  const std::string text = utf8_lossy(bytes);
  if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return json::object();
  struct TooDeep {};
  const json::parser_callback_t depth_guard = [](int depth, json::parse_event_t, json&) {
    if (depth > MAX_OUTPUT_DEPTH) throw TooDeep{};
    return true;
  };
  try {
    return json::parse(text, depth_guard);
  } catch (const json::parse_error& error) {
    return std::unexpected(fmt::format("Invalid response: {}",
                                       describe_json_fault(parse_error_description(error.what()), text, error.byte)));
  } catch (const TooDeep&) {
    return std::unexpected(fmt::format("Invalid response: nested deeper than {} levels", MAX_OUTPUT_DEPTH));
  } catch (const json::exception& error) {
    return std::unexpected(fmt::format("Invalid response: {}", error.what()));
  }
}

}  // namespace

std::chrono::milliseconds TimeLimits::for_type(const std::string& type) const {
  if (type == "SET_AUTH") return set_auth;
  if (type == "CAPTURE") return capture;
  return get_status;
}

std::expected<json, std::string> send_to_app(const AppRequest& request, const SendOptions& options) {
  const std::optional<fs::path> app = options.find_app ? options.find_app() : std::nullopt;
  if (!app) return std::unexpected("ShotHarbor Desktop not found");

  std::vector<std::string> argv{app->string(), "--message", request.type};
  for (const auto& [name, value] : request.args) {
    argv.push_back("--" + name);
    argv.push_back(value);
  }
  // A command line cannot carry a NUL: the argument would arrive cut short.
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      return std::unexpected("Failed to launch app: an argument holds a NUL character");
    }
  }

  const auto limit = options.limits.for_type(request.type);
  auto run = run_child(argv, request.api_key, limit);
  if (!run) return std::unexpected(fmt::format("Failed to launch app: {}", run.error()));
  if (run->timed_out) return std::unexpected(fmt::format("App error: timed out after {}", duration_text(limit)));
  if (run->wait_error) {
    return std::unexpected(fmt::format("App error: could not learn how ShotHarbor Desktop ended: {}", *run->wait_error));
  }
  if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) {
    return std::unexpected(fmt::format("App error: {}", utf8_lossy(run->err.data)));
  }
  if (run->out.overflowed) {
    return std::unexpected(fmt::format("Invalid response: more than {} bytes of output", STDOUT_CAP));
  }
  return parse_output(run->out.data);
}

}  // namespace shotharbor::native_host
