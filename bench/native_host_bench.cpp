// Native host benchmark: PING requests through the host's real pipes, as a
// browser sends them. Prints the round-trip latency (p50, p99, max) of
// 10,000 requests sent one at a time, and the throughput of 10,000 requests
// sent back to back, beside the same measured on bench_echo_host (a C echo of
// the host's framing and nothing else: the floor of pipes and process
// switches), and the ratios. Asserts nothing; the goals are p99 under 1 ms
// and at least 20,000 requests per second.
//
//   ./build/bin/native_host_bench [path/to/shotharbor-native-host [path/to/bench_echo_host]]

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
// These round trips go unmeasured, so the cost of starting the process stays out of the figures.
constexpr int WARM_UP = 500;
const std::string PING = R"({"type":"PING"})";

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// The length goes in front as 4 bytes in the machine's own byte order. PING is 15 bytes of JSON,
// so its frame is 19.
std::string frame(const std::string& json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &n, 4);
  return out + json;
}

// A pipe may take only part of the data, so this loops until all of it is gone. It expects a
// blocking descriptor: any error but an interrupted call ends the bench.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write to the host");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A read of 0 bytes means the other side closed its end in the middle of a reply, which ends the
// bench as an error does.
void read_exactly(int fd, char* into, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, into, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("read from the host");
    into += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Takes exactly one frame, which leaves the pipe at the start of the next reply.
std::string read_reply(int fd) {
  std::uint32_t n = 0;
  read_exactly(fd, reinterpret_cast<char*>(&n), 4);
  std::string body(n, '\0');
  read_exactly(fd, body.data(), n);
  return body;
}

// The descriptors are named from the child's side: requests are written to `in`, and replies are
// read from `out`.
struct Host {
  pid_t pid;
  int in;
  int out;
};

Host start(const fs::path& program, const fs::path& home) {
  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting the bench's ends of the pipes; the copies made
  // onto 0 and 1 stay open. If the child held the write end of its own stdin, it would never see
  // that input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string home_var = "HOME=" + home.string();
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  // HOME is the child's whole environment, so no setting of the user's session reaches it.
  char* envp[] = {const_cast<char*>(home_var.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp) != 0) die("start the host");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  return {pid, in[1], out[0]};
}

// The nearest-rank percentile, with no interpolation: of 10,000 values, p50 is index 4999 and p99
// index 9899. The values must be in ascending order and not empty, as size() - 1 would wrap
// around.
double percentile(const std::vector<double>& sorted, double p) {
  const auto at = static_cast<std::size_t>(std::max(0.0, std::ceil(p / 100.0 * sorted.size()) - 1));
  return sorted[std::min(at, sorted.size() - 1)];
}

struct Figures {
  std::string first_reply;
  double p50_us;
  double p99_us;
  double max_us;
  double serial_per_s;
  double pipelined_per_s;
};

// One at a time (as sendNativeMessage callers wait for each answer), then
// back to back on one port, through a fresh process of `program`.
Figures measure(const fs::path& program) {
  char home_template[] = "/tmp/shotharbor-host-bench-XXXXXX";
  if (::mkdtemp(home_template) == nullptr) die("mkdtemp");
  const Host host = start(program, home_template);
  const std::string request = frame(PING);

  for (int i = 0; i < WARM_UP; ++i) {
    write_all(host.in, request.data(), request.size());
    read_reply(host.out);
  }
  // One more untimed request, whose reply is kept as text for the report's heading.
  write_all(host.in, request.data(), request.size());
  const std::string first = read_reply(host.out);

  std::vector<double> micros;
  micros.reserve(REQUESTS);
  const auto serial_start = Clock::now();
  // The next request is written only after the reply to the last one, so each time covers both
  // pipes and the switches between the two processes.
  for (int i = 0; i < REQUESTS; ++i) {
    const auto t0 = Clock::now();
    write_all(host.in, request.data(), request.size());
    read_reply(host.out);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double serial_s = std::chrono::duration<double>(Clock::now() - serial_start).count();

  // Requests written while replies are read.
  std::string batch;
  // The batch is 190,000 bytes, more than a Linux pipe holds by default. The pipe is therefore
  // made non-blocking: a blocking write could wait for a host that is itself waiting for its
  // replies to be read, and neither would move.
  for (int i = 0; i < REQUESTS; ++i) batch += request;
  ::fcntl(host.in, F_SETFL, ::fcntl(host.in, F_GETFL) | O_NONBLOCK);
  const auto pipelined_start = Clock::now();
  std::size_t sent = 0;
  int received = 0;
  std::string pending;
  char buffer[65536];
  while (received < REQUESTS) {
    // The write end is polled only while something is left to send. After that it would nearly
    // always be ready, and poll would return at once instead of sleeping until replies come.
    pollfd fds[2] = {{host.out, POLLIN, 0}, {host.in, POLLOUT, 0}};
    ::poll(fds, sent < batch.size() ? 2 : 1, 1000);
    if (sent < batch.size() && (fds[1].revents & POLLOUT) != 0) {
      const ssize_t n = ::write(host.in, batch.data() + sent, batch.size() - sent);
      // A full pipe gives -1 and leaves `sent` as it was, so the same bytes are tried again in the
      // next round.
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t n = ::read(host.out, buffer, sizeof buffer);
      if (n <= 0) die("read from the host");
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t at = 0;
      // A read can end anywhere in a frame. With 19-byte echoes, a full buffer of 65,536 bytes
      // holds 3,449 replies and 5 bytes of the next, which wait in `pending` for the rest.
      while (pending.size() - at >= 4) {
        std::uint32_t len = 0;
        std::memcpy(&len, pending.data() + at, 4);
        if (pending.size() - at < 4 + len) break;
        at += 4 + len;
        ++received;
      }
      // Counted replies are dropped once per read rather than one by one, so the remaining bytes
      // are moved only once.
      pending.erase(0, at);
    }
  }
  const double pipelined_s = std::chrono::duration<double>(Clock::now() - pipelined_start).count();

  ::close(host.in);
  ::waitpid(host.pid, nullptr, 0);
  ::close(host.out);
  // The order above matters: closing the host's stdin is what tells it to end, and waitpid would
  // block without it. The folder goes last, when the process can no longer write there.
  fs::remove_all(home_template);

  // Both percentile() and back(), which serves as the maximum, rely on this order.
  std::sort(micros.begin(), micros.end());
  return {first, percentile(micros, 50), percentile(micros, 99), micros.back(), REQUESTS / serial_s,
          REQUESTS / pipelined_s};
}

}  // namespace

int main(int argc, char** argv) {
  // The default programs are looked up beside this binary, so the bench can be started from any
  // directory.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path program = argc > 1 ? fs::path(argv[1]) : self.parent_path() / "shotharbor-native-host";
  const fs::path echo = argc > 2 ? fs::path(argv[2]) : self.parent_path() / "bench_echo_host";
  ::signal(SIGPIPE, SIG_IGN);

  // The floor first and last, so a machine that grows busier shows as a gap
  // between its two runs.
  const Figures floor_before = measure(echo);
  const Figures host = measure(program);
  const Figures floor_after = measure(echo);

  std::printf("PING through pipes, %d requests (host's reply: %s)\n", REQUESTS, host.first_reply.c_str());
  std::printf("  %-16s %9s %9s %10s %12s %14s\n", "", "p50 us", "p99 us", "max us", "one/s", "back-to-back/s");
  const auto row = [](const char* name, const Figures& f) {
    std::printf("  %-16s %9.1f %9.1f %10.1f %12.0f %14.0f\n", name, f.p50_us, f.p99_us, f.max_us, f.serial_per_s,
                f.pipelined_per_s);
  };
  row("host", host);
  row("C echo (before)", floor_before);
  row("C echo (after)", floor_after);
  // The host is compared with the better echo run, chosen for each figure separately. With echo
  // medians of 8 and 10 us and a host median of 12, the ratio is 1.50. Throughput is divided the
  // other way round, so above 1 means a slower host in every ratio.
  const auto low = [](double a, double b) { return std::min(a, b); };
  const auto high = [](double a, double b) { return std::max(a, b); };
  std::printf("  host / echo:     p50 %.2f  p99 %.2f  (best echo run); throughput echo / host: one %.2f, back to back %.2f\n",
              host.p50_us / low(floor_before.p50_us, floor_after.p50_us),
              host.p99_us / low(floor_before.p99_us, floor_after.p99_us),
              high(floor_before.serial_per_s, floor_after.serial_per_s) / host.serial_per_s,
              high(floor_before.pipelined_per_s, floor_after.pipelined_per_s) / host.pipelined_per_s);
  std::printf("  goals: host p99 < 1000 us, back to back >= 20000/s\n");
  return 0;
}
