#pragma once
// A process of another local user (uid and gid 65534, "nobody"), for tests of
// what we refuse to other users. Needs root; `available()` says so.
//
//   test_support::OtherUser other([port](int ready) { ...connect...; signal_ready(ready); ...; return 0; });
//   ASSERT_TRUE(other.wait_ready());
//   EXPECT_EQ(other.wait_exit(), 0);

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

namespace shotharbor::test_support {

class OtherUser {
 public:
  static constexpr uid_t UID = 65534;

  static bool available() { return ::geteuid() == 0; }

  // Tells the test that the body got where it was going.
  static void signal_ready(int ready) {
    const char byte = 1;
    [[maybe_unused]] const auto ignored = ::write(ready, &byte, 1);
  }

  // Runs `body` (given the descriptor for signal_ready) in a child as the
  // other user; its answer is the child's exit status.
  explicit OtherUser(const std::function<int(int ready)>& body) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(UID, UID, UID) != 0 || ::setresuid(UID, UID, UID) != 0) {
        ::_exit(127);
      }
      ::_exit(body(pipe_fds[1]));
    }
    ::close(pipe_fds[1]);
    ready_ = pipe_fds[0];
  }

  ~OtherUser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (ready_ >= 0) ::close(ready_);
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd ready{ready_, POLLIN, 0};
    char byte = 0;
    return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1 && ::read(ready_, &byte, 1) == 1;
  }

  // The child's exit status, or nothing when it has not ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
};

}  // namespace shotharbor::test_support
