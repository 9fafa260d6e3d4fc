#include "support/host_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace shotharbor::native_host::test_support {

namespace {

using Clock = std::chrono::steady_clock;

// A host that finds our end of its input closed must not take the test
// process down with it.
const bool SIGPIPE_IGNORED = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// Appends what the pipe has now; closes it (and sets it to -1) at its end.
void drain(int& fd, std::string& into) {
  std::array<char, 64 * 1024> buffer;
  while (fd >= 0) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      into.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      ::close(fd);
      fd = -1;
    }
  }
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "shotharbor-host-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string length_prefix(std::uint32_t length) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out;
}

std::string framed(std::string_view json_text) {
  return length_prefix(static_cast<std::uint32_t>(json_text.size())) + std::string(json_text);
}

std::vector<std::string> unframe(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    std::uint32_t length = 0;
    if (bytes.size() < 4) {
      ADD_FAILURE() << "a partial length of " << bytes.size() << " bytes";
      break;
    }
    std::memcpy(&length, bytes.data(), 4);
    if (bytes.size() - 4 < length) {
      ADD_FAILURE() << "a frame of " << length << " bytes with only " << bytes.size() - 4 << " present";
      break;
    }
    out.emplace_back(bytes.substr(4, length));
    bytes.remove_prefix(4 + length);
  }
  return out;
}

HostInstall::HostInstall() {
  fs::create_directories(root() / "bin");
  fs::create_directories(home());
  fs::copy_file(NATIVE_HOST_BINARY, host());
  fs::permissions(host(), fs::perms(0755));
}

fs::path HostInstall::stand_in(std::string_view answer, std::optional<fs::path> where) const {
  const fs::path file = where.value_or(desktop());
  write_file(file,
             "#!/bin/sh\n"
             "dir=$(dirname \"$0\")\n"
             "printf '%s\\0' \"$@\" > \"$dir/args\"\n"
             "cat > \"$dir/stdin\"\n" +
                 std::string(answer) + "\n");
  fs::permissions(file, fs::perms(0755));
  return file;
}

std::optional<std::vector<std::string>> HostInstall::recorded_args(std::optional<fs::path> where) const {
  const fs::path file = where.value_or(desktop()).parent_path() / "args";
  if (!fs::exists(file)) return std::nullopt;
  std::vector<std::string> args;
  const std::string all = read_file(file);
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    args.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

std::optional<std::string> HostInstall::recorded_stdin(std::optional<fs::path> where) const {
  const fs::path file = where.value_or(desktop()).parent_path() / "stdin";
  if (!fs::exists(file)) return std::nullopt;
  return read_file(file);
}

bool Exit::exited_zero() const { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

HostProcess::HostProcess(const fs::path& program, const fs::path& home, bool sigchld_ignored) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Started as a browser starts it: default signal handling.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env{"HOME=" + home.string()};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "HOME=", 5) != 0) env.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  std::vector<std::string> args{path};
  // An ignored signal stays ignored across exec: bash passes it on (dash would not).
  if (sigchld_ignored) args = {"/bin/bash", "-c", "trap '' CHLD; exec \"$0\"", path};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    ADD_FAILURE() << "could not start " << path << ": " << std::strerror(rc);
    pid_ = -1;
  }
  set_nonblocking(in_);
  set_nonblocking(out_);
  set_nonblocking(err_);
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void HostProcess::send(std::string_view bytes) {
  // Written while the replies are read, so neither side can stall on a full
  // pipe.
  const auto deadline = Clock::now() + 20s;
  std::string err_text;
  while (!bytes.empty() && in_ >= 0 && Clock::now() < deadline) {
    std::array<pollfd, 2> fds{{{in_, POLLOUT, 0}, {out_, POLLIN, 0}}};
    ::poll(fds.data(), out_ >= 0 ? 2 : 1, remaining_ms(deadline));
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the host stopped reading
    drain(out_, pending_);
  }
}

std::optional<std::string> HostProcess::read_reply(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    if (pending_.size() >= 4) {
      std::uint32_t length = 0;
      std::memcpy(&length, pending_.data(), 4);
      if (pending_.size() - 4 >= length) {
        std::string reply = pending_.substr(4, length);
        pending_.erase(0, 4 + length);
        return reply;
      }
    }
    if (out_ < 0 || Clock::now() >= deadline) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    ::poll(&fd, 1, remaining_ms(deadline));
    drain(out_, pending_);
  }
}

void HostProcess::close_output() {
  ::close(out_);
  out_ = -1;
}

Exit HostProcess::finish(std::chrono::milliseconds limit) {
  ::close(in_);
  in_ = -1;
  Exit result;
  const auto deadline = Clock::now() + limit;
  while ((out_ >= 0 || err_ >= 0) && Clock::now() < deadline) {
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    for (int fd : {out_, err_}) {
      if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    }
    ::poll(fds.data(), count, remaining_ms(deadline));
    drain(out_, pending_);
    drain(err_, result.err);
  }
  while (pid_ > 0) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      result.status = status;
      pid_ = -1;
    } else if (Clock::now() >= deadline) {
      ADD_FAILURE() << "the host did not end in time";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  result.out = std::move(pending_);
  return result;
}

Exit run_host(const HostInstall& install, std::string_view input, bool sigchld_ignored) {
  HostProcess host(install.host(), install.home(), sigchld_ignored);
  host.send(input);
  return host.finish();
}

bool process_ends(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    // A zombie waiting for whoever adopted it has ended, too.
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace shotharbor::native_host::test_support
