#include "platform/child_process.hpp"

#include <fmt/format.h>

#include "platform/linux/tied_start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace shotharbor::platform {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What a child gets when the program ends without ending it (a crash, a
// kill): KILL, so nothing of ours films or listens a moment longer. A TERM is
// not acted on in time: ffmpeg reads its sound input in the source's blocks
// and looks at a signal only between them, which for a source with a fixed
// latency of 2 s (or a stalled sound server) is seconds, or never. The
// recordings are written in fragments as they go, so a killed one keeps all
// but its last second.
constexpr int OWNER_GONE_SIGNAL = SIGKILL;

// Children are started from this one thread, which lives as long as the
// program: the kernel's parent-death signal follows the thread that started
// a child, and the task thread that starts a recorder may end long before it.
class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: its thread must outlive every child, to the process's end.
    static Spawner* spawner = new Spawner;
    return *spawner;
  }

  template <class F>
  auto run(F&& work) -> decltype(work()) {
    // Shared with the job: the task's state outlives the moment we wake.
    auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::forward<F>(work));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back([task] { (*task)(); });
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      while (true) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [this] { return !queue_.empty(); });
          job = std::move(queue_.front());
          queue_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};

ExitStatus decode(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

}  // namespace

std::string exit_status_text(const ExitStatus& status) {
  return status.code ? fmt::format("Some({})", *status.code) : std::string("None");
}

std::optional<std::string> first_nonblank_line(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos) return std::string(line);
    start = end + 1;
  }
  return std::nullopt;
}

struct ChildProcess::Impl {
  pid_t pid = -1;
  int input_fd = -1;
  int error_fd = -1;
  int wake_write = -1;  // closing it ends the drain thread
  int wake_read = -1;
  int pidfd = -1;  // opened at the first wait_for_end
  std::optional<ExitStatus> status;
  mutable std::mutex error_mutex;
  std::string error_text;
  std::thread drainer;

  void drain() {
    std::array<char, 16 * 1024> buffer;
    while (true) {
      std::array<pollfd, 2> fds{pollfd{error_fd, POLLIN, 0}, pollfd{wake_read, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(error_fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // end of file: the child (and all holding it) closed it
        std::lock_guard lock(error_mutex);
        const std::size_t room = KEPT_ERROR_BYTES - std::min(KEPT_ERROR_BYTES, error_text.size());
        error_text.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
        continue;
      }
      if (fds[1].revents != 0) return;
    }
  }

  void stop_drainer() {
    if (drainer.joinable()) {
      close_fd(wake_write);
      drainer.join();
    }
    close_fd(wake_read);
    close_fd(error_fd);
  }

  ExitStatus reap_blocking() {
    if (status) return *status;
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
      if (errno != EINTR) {
        status = ExitStatus{};
        return *status;
      }
    }
    status = decode(raw);
    return *status;
  }

  ~Impl() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      reap_blocking();
    }
    close_fd(input_fd);
    close_fd(pidfd);
    stop_drainer();
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::expected<ChildProcess, std::string> ChildProcess::start(const ToolCall& call, const ChildOptions& options) {
  auto impl = std::make_unique<Impl>();
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  int wake_pipe[2];
  if (::pipe2(wake_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return std::unexpected(os_error_text(e));
  }
  int in_pipe[2] = {-1, -1};
  if (options.input_pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {err_pipe[0], err_pipe[1], wake_pipe[0], wake_pipe[1]}) ::close(fd);
    return std::unexpected(os_error_text(e));
  }
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  auto started = null_out < 0 ? std::expected<int, std::string>(std::unexpected(os_error_text(errno)))
                              : Spawner::instance().run([&] {
                                  return start_tied_child(call, options.env, in_pipe[0], null_out, err_pipe[1],
                                                          OWNER_GONE_SIGNAL);
                                });
  if (null_out >= 0) ::close(null_out);
  ::close(err_pipe[1]);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (!started) {
    for (int fd : {err_pipe[0], wake_pipe[0], wake_pipe[1], in_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return std::unexpected(started.error());
  }
  impl->pid = *started;
  impl->error_fd = err_pipe[0];
  impl->wake_read = wake_pipe[0];
  impl->wake_write = wake_pipe[1];
  impl->input_fd = in_pipe[1];
  Impl* raw = impl.get();
  impl->drainer = std::thread([raw] { raw->drain(); });
  return ChildProcess(std::move(impl));
}

int ChildProcess::pid() const { return impl_->pid; }

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
  if (impl_->status) return impl_->status;
  int raw = 0;
  pid_t rc;
  do {
    rc = ::waitpid(impl_->pid, &raw, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(os_error_text(errno));
  if (rc == 0) return std::optional<ExitStatus>{};
  impl_->status = decode(raw);
  return impl_->status;
}

ExitStatus ChildProcess::wait() {
  ExitStatus status = impl_->reap_blocking();
  // Everything it wrote is in the pipe now and read before the thread sees
  // the wake-up; a grandchild still holding the pipe is not waited for.
  impl_->stop_drainer();
  return status;
}

void ChildProcess::wait_for_end(std::chrono::milliseconds limit) {
  if (impl_->status) return;
  // A descriptor that turns readable when the child ends; without one (an
  // old kernel) the whole limit is slept.
  if (impl_->pidfd < 0) impl_->pidfd = open_pidfd(impl_->pid);
  if (impl_->pidfd < 0) {
    std::this_thread::sleep_for(limit);
    return;
  }
  pollfd fd{impl_->pidfd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int rc = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (rc >= 0 || errno != EINTR) return;
  }
}

int ChildProcess::exit_descriptor() const { return impl_->status ? -1 : open_pidfd(impl_->pid); }

bool ChildProcess::signal(int sig) {
  if (impl_->status) return false;
  return ::kill(impl_->pid, sig) == 0;
}

ExitStatus ChildProcess::kill_and_wait() {
  signal(SIGKILL);
  return impl_->reap_blocking();
}

bool ChildProcess::write_input(std::string_view text) {
  if (impl_->input_fd < 0) return false;
  // A child that closed its input must not end us with SIGPIPE.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = true;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(impl_->input_fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!ok) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

std::string ChildProcess::error_output() const {
  std::lock_guard lock(impl_->error_mutex);
  return impl_->error_text;
}

}  // namespace shotharbor::platform
