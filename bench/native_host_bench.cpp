// Native host benchmark: PING requests through the host's real pipes, as a
// browser sends them. Prints the round-trip latency (p50, p99, max) of
// 10,000 requests sent one at a time, and the throughput of 10,000 requests
// sent back to back. Asserts nothing; the goals are p99 under 1 ms and at
// least 20,000 requests per second.
//
//   ./build/bin/native_host_bench [path/to/shotharbor-native-host]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int REQUESTS = 10'000;
constexpr int WARM_UP = 500;
const std::string PING = R"({"type":"PING"})";

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

std::string frame(const std::string& json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &n, 4);
  return out + json;
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write to the host");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void read_exactly(int fd, char* into, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, into, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("read from the host");
    into += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string read_reply(int fd) {
  std::uint32_t n = 0;
  read_exactly(fd, reinterpret_cast<char*>(&n), 4);
  std::string body(n, '\0');
  read_exactly(fd, body.data(), n);
  return body;
}

struct Host {
  pid_t pid;
  int in;
  int out;
};

Host start(const fs::path& program, const fs::path& home) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string home_var = "HOME=" + home.string();
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  char* envp[] = {const_cast<char*>(home_var.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp) != 0) die("start the host");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  return {pid, in[1], out[0]};
}

double percentile(const std::vector<double>& sorted, double p) {
  const auto at = static_cast<std::size_t>(std::max(0.0, std::ceil(p / 100.0 * sorted.size()) - 1));
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path program = argc > 1 ? fs::path(argv[1]) : self.parent_path() / "shotharbor-native-host";
  ::signal(SIGPIPE, SIG_IGN);

  char home_template[] = "/tmp/shotharbor-host-bench-XXXXXX";
  if (::mkdtemp(home_template) == nullptr) die("mkdtemp");
  const Host host = start(program, home_template);
  const std::string request = frame(PING);

  for (int i = 0; i < WARM_UP; ++i) {
    write_all(host.in, request.data(), request.size());
    read_reply(host.out);
  }
  const std::string first = read_reply((write_all(host.in, request.data(), request.size()), host.out));

  // One at a time, as sendNativeMessage callers wait for each answer.
  std::vector<double> micros;
  micros.reserve(REQUESTS);
  const auto serial_start = Clock::now();
  for (int i = 0; i < REQUESTS; ++i) {
    const auto t0 = Clock::now();
    write_all(host.in, request.data(), request.size());
    read_reply(host.out);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double serial_s = std::chrono::duration<double>(Clock::now() - serial_start).count();

  // Back to back on one port: requests written while replies are read.
  std::string batch;
  for (int i = 0; i < REQUESTS; ++i) batch += request;
  ::fcntl(host.in, F_SETFL, ::fcntl(host.in, F_GETFL) | O_NONBLOCK);
  const auto pipelined_start = Clock::now();
  std::size_t sent = 0;
  int received = 0;
  std::string pending;
  char buffer[65536];
  while (received < REQUESTS) {
    pollfd fds[2] = {{host.out, POLLIN, 0}, {host.in, POLLOUT, 0}};
    ::poll(fds, sent < batch.size() ? 2 : 1, 1000);
    if (sent < batch.size() && (fds[1].revents & POLLOUT) != 0) {
      const ssize_t n = ::write(host.in, batch.data() + sent, batch.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t n = ::read(host.out, buffer, sizeof buffer);
      if (n <= 0) die("read from the host");
      pending.append(buffer, static_cast<std::size_t>(n));
      while (pending.size() >= 4) {
        std::uint32_t len = 0;
        std::memcpy(&len, pending.data(), 4);
        if (pending.size() < 4 + len) break;
        pending.erase(0, 4 + len);
        ++received;
      }
    }
  }
  const double pipelined_s = std::chrono::duration<double>(Clock::now() - pipelined_start).count();

  ::close(host.in);
  ::waitpid(host.pid, nullptr, 0);
  ::close(host.out);
  fs::remove_all(home_template);

  std::sort(micros.begin(), micros.end());
  std::printf("native host PING through pipes, %d requests (reply: %s)\n", REQUESTS, first.c_str());
  std::printf("  one at a time:  p50 %.1f us  p99 %.1f us  max %.1f us  (%.0f requests/s)   goal: p99 < 1000 us\n",
              percentile(micros, 50), percentile(micros, 99), micros.back(), REQUESTS / serial_s);
  std::printf("  back to back:   %.0f requests/s                                        goal: >= 20000/s\n",
              REQUESTS / pipelined_s);
  return 0;
}
