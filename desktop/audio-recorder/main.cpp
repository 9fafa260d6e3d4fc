// shotharbor-record-audio OUTPUT STOP-FILE
//
// Records the default microphone into OUTPUT (AAC, 44.1 kHz, mono, in
// fragmented MP4) through ffmpeg until STOP-FILE exists, which it looks for
// every 150 ms. Then it lets ffmpeg finish the file ("q" on its input),
// waiting while the file still changes, deletes STOP-FILE and exits 0. Every
// failure is one line on standard error and exit 1. SIGINT and SIGTERM are
// passed on to ffmpeg, which finishes the file. When our parent (the program
// that started us) is gone, or we are killed, ffmpeg is killed at once: it
// acts on a signal only between two blocks of sound, which can be seconds
// apart, and nobody waits for the file any more. Its fragments keep all but
// the last second.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile sig_atomic_t SIGNALLED = 0;

void on_signal(int sig) { SIGNALLED = sig; }

bool exists(const char* path) {
  struct stat info {};
  return ::lstat(path, &info) == 0;
}

std::string find_ffmpeg() {
  const char* path = std::getenv("PATH");
  std::string search = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/ffmpeg";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

std::string first_line(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t\r\f\v") != std::string::npos) return line;
    start = end + 1;
  }
  return "ffmpeg ended without a message";
}

int fail(const std::string& message) {
  std::fprintf(stderr, "Failed to start recording: %s\n", message.c_str());
  return 1;
}

// What changes while a file is written: its size or its modification time.
struct Progress {
  off_t size = -1;
  long long modified_ns = -1;
  bool operator==(const Progress&) const = default;
};

Progress progress_of(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) return {};
  return {info.st_size, static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// Reads what ffmpeg wrote, keeping the first few kilobytes for the message.
void drain(int fd, std::string& into) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (into.size() < 8192) into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "Usage: shotharbor-record-audio <output-path> <stop-sentinel-path>\n");
    return 1;
  }
  const char* output = argv[1];
  const char* stop_file = argv[2];
  const std::string ffmpeg = find_ffmpeg();
  if (ffmpeg.empty()) return fail("ffmpeg not found (sudo apt install ffmpeg)");

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  int in_pipe[2];
  int err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  // Whoever started us: when it goes, so do we.
  const pid_t owner = ::getppid();
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return fail(std::strerror(errno));
  if (child == 0) {
    // Ends with us, even when we are killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in_pipe[0], STDIN_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // Fragmented MP4, each fragment written out at once: a recording cut off
    // at any moment stays readable up to its last second.
    const std::vector<std::string> args{ffmpeg,
                                        "-hide_banner", "-nostats", "-loglevel", "error", "-y",
                                        "-f", "pulse", "-sample_rate", "44100", "-channels", "1", "-i", "default",
                                        "-c:a", "aac", "-flush_packets", "1",
                                        "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                                        "-frag_duration", "1000000", output};
    std::vector<char*> raw;
    for (const auto& arg : args) raw.push_back(const_cast<char*>(arg.c_str()));
    raw.push_back(nullptr);
    ::execv(ffmpeg.c_str(), raw.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(err_pipe[1]);
  const int to_ffmpeg = in_pipe[1];
  const int from_ffmpeg = err_pipe[0];
  std::string errors;

  bool stop_by_file = false;
  int status = 0;
  bool ended = false;
  while (!ended) {
    if (exists(stop_file)) {
      stop_by_file = true;
      break;
    }
    if (SIGNALLED != 0) break;
    if (::getppid() != owner) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return 1;
    }
    pollfd fd{from_ffmpeg, POLLIN, 0};
    if (::poll(&fd, 1, 150) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(from_ffmpeg, buffer, sizeof buffer);
      if (n > 0 && errors.size() < 8192) errors.append(buffer, static_cast<std::size_t>(n));
    }
    ended = ::waitpid(child, &status, WNOHANG) == child;
  }
  if (ended) {
    drain(from_ffmpeg, errors);
    if (progress_of(output).size > 0) {
      // It had been recording: the part it wrote stays, and why it stopped is told.
      std::fprintf(stderr, "Recording stopped: %s\n", first_line(errors).c_str());
      return 1;
    }
    return fail(first_line(errors));
  }

  // "q" makes ffmpeg finish the file; a signal of ours goes on to it as well.
  (void)!::write(to_ffmpeg, "q", 1);
  ::close(to_ffmpeg);
  if (SIGNALLED != 0) ::kill(child, SIGNALLED);
  // Killed only once its file has not changed for this long: finishing a
  // long recording takes its time.
  const auto stall_limit = std::chrono::seconds(15);
  Progress seen = progress_of(output);
  auto changed_at = std::chrono::steady_clock::now();
  while (::waitpid(child, &status, WNOHANG) != child) {
    const auto now = std::chrono::steady_clock::now();
    if (const Progress progress = progress_of(output); progress != seen) {
      seen = progress;
      changed_at = now;
    }
    if (now - changed_at >= stall_limit) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    ::usleep(20'000);
  }
  if (stop_by_file) ::unlink(stop_file);
  return 0;
}
