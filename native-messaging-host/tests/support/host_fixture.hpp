#pragma once
// What the host's tests share: a temporary folder, the host installed into
// one with a scriptable stand-in for the desktop program beside it, and the
// host run as a child process through pipes.

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shotharbor::native_host::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& file);
void write_file(const fs::path& file, std::string_view bytes);

// A 4-byte native-order length and the bytes, as the browser sends them.
std::string framed(std::string_view json_text);
std::string length_prefix(std::uint32_t length);

// Splits a run of reply frames into their JSON texts; fails the test on a
// partial frame.
std::vector<std::string> unframe(std::string_view bytes);

// A copy of the built host in <tmp>/bin, a home folder <tmp>/home, and
// optionally the stand-in desktop program at <tmp>/bin/shotharbor-desktop.
class HostInstall {
 public:
  HostInstall();

  const fs::path& root() const { return dir_.path(); }
  fs::path host() const { return root() / "bin/shotharbor-native-host"; }
  fs::path home() const { return root() / "home"; }
  fs::path desktop() const { return root() / "bin/shotharbor-desktop"; }

  // Writes the stand-in at `where` (default: beside the host): a shell
  // script that records its arguments (NUL-separated, in "args" beside it)
  // and its standard input ("stdin"), then runs `answer`.
  fs::path stand_in(std::string_view answer, std::optional<fs::path> where = std::nullopt) const;

  // What the stand-in recorded, or nothing when it never ran.
  std::optional<std::vector<std::string>> recorded_args(std::optional<fs::path> where = std::nullopt) const;
  std::optional<std::string> recorded_stdin(std::optional<fs::path> where = std::nullopt) const;

 private:
  TempDir dir_;
};

struct Exit {
  // The wait status; -1 when the process did not end in time and was killed.
  int status = -1;
  std::string out;
  std::string err;
  bool exited_zero() const;
};

// The host (or any program) with pipes on its three standard streams.
class HostProcess {
 public:
  // Runs `program` with HOME set to `home` and otherwise our environment;
  // with `sigchld_ignored` as a parent that ignores SIGCHLD starts it.
  HostProcess(const fs::path& program, const fs::path& home, bool sigchld_ignored = false);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send(std::string_view bytes);
  // Reads one reply frame's JSON text, waiting at most `limit`.
  std::optional<std::string> read_reply(std::chrono::milliseconds limit = 20s);
  // Stops reading the host's output, so its next write finds a closed pipe.
  void close_output();
  // Closes its input, collects the rest of its output and waits for it to
  // end, killing it after `limit`.
  Exit finish(std::chrono::milliseconds limit = 20s);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
};

// Runs the host once over `input` and collects everything.
Exit run_host(const HostInstall& install, std::string_view input, bool sigchld_ignored = false);

// Waits (bounded) until no live process has this pid.
bool process_ends(pid_t pid, std::chrono::milliseconds limit = 10s);

}  // namespace shotharbor::native_host::test_support
