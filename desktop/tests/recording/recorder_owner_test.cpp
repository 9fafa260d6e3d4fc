// Recorders end with the program that started them, however it ends, and
// at once: an owner process (this test program run again as a helper) starts
// a recorder stand-in through the real child-process code, from a thread that
// ends at once, and is then killed.

#include "platform/child_process.hpp"
#include "platform/instances.hpp"
#include "recording/read_text.hpp"
#include "recording/recording_start.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

extern char** environ;

namespace shotharbor::recording {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr const char* OWNER_PID_FILE = "SHOTHARBOR_TEST_OWNER_PID_FILE";

using test_support::eventually;

bool gone(int pid) {
  const auto identity = platform::process_identity(pid);
  return !identity || identity->ended;
}

// Only as the helper: starts "$OWNER_PROGRAM" with the lines of
// "$OWNER_ARGS", keeps it, names its pid, and waits to be killed.
TEST(RecorderOwner, HelperStartsARecorderAndWaits) {
  const char* pid_file = std::getenv(OWNER_PID_FILE);
  if (pid_file == nullptr) GTEST_SKIP() << "run as a helper by the tests below";
  std::vector<std::string> args;
  std::istringstream lines(std::getenv("OWNER_ARGS"));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  platform::ChildProcess* kept = nullptr;
  // A thread that ends at once: the recorder must not end with it.
  std::thread([&] {
    auto child = platform::ChildProcess::start({std::getenv("OWNER_PROGRAM"), args});
    if (child) kept = new platform::ChildProcess(std::move(*child));
  }).join();
  ASSERT_NE(kept, nullptr);
  const std::string temporary = std::string(pid_file) + ".part";
  std::ofstream(temporary) << kept->pid();
  std::filesystem::rename(temporary, pid_file);
  std::this_thread::sleep_for(60s);
}

class RecorderOwnerKilled : public testing::Test {
 protected:
  // Starts the helper for `program args…`; answers the helper's pid and the recorder's.
  std::pair<pid_t, int> start_owner(const std::string& program, const std::vector<std::string>& args) {
    std::string joined;
    for (const auto& arg : args) joined += arg + "\n";
    ScopedEnv pid_file{OWNER_PID_FILE, (dir.path() / "recorder.pid").string()};
    ScopedEnv owner_program{"OWNER_PROGRAM", program};
    ScopedEnv owner_args{"OWNER_ARGS", joined};
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> argv_text{self, "--gtest_filter=RecorderOwner.HelperStartsARecorderAndWaits"};
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t owner = -1;
    EXPECT_EQ(posix_spawn(&owner, self.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "recorder.pid"); }));
    return {owner, std::stoi(read_text(dir.path() / "recorder.pid"))};
  }

  void kill_owner(pid_t owner) {
    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
  }

  TempDir dir;
  TempDir tools;
};

// Like ffmpeg waiting in a read of its sound input: a TERM does not end it,
// not for 5 s.
constexpr const char* SLOW_TO_STOP = "trap : TERM\nn=0; while [ $n -lt 100 ]; do sleep 0.05; n=$((n+1)); done";

TEST_F(RecorderOwnerKilled, ARecorderSlowToStopIsGoneWithinASecond) {
  const auto recorder = tools.script("recorder", SLOW_TO_STOP);
  const auto [owner, pid] = start_owner(recorder.string(), {});
  // The thread that started it has ended; the recorder runs on with its owner.
  EXPECT_FALSE(eventually([&] { return gone(pid); }, 300ms));
  kill_owner(owner);
  EXPECT_TRUE(eventually([&] { return gone(pid); }, 1s));
}

TEST_F(RecorderOwnerKilled, TheAudioRecorderAndItsFfmpegAreGoneWithinASecondAndTheFileStays) {
  const auto out = dir.path() / "shotharbor-audio-1.m4a";
  const auto ffmpeg_pid = dir.path() / "ffmpeg.pid";
  // Finishes its file on "q", but only once its sound input's read returns.
  tools.script("ffmpeg", std::string("for a; do out=$a; done\necho $$ > \"") + ffmpeg_pid.string() +
                             "\"\necho start > \"$out\"\n" + SLOW_TO_STOP + "\nread q\necho finished >> \"$out\"\n");
  ScopedEnv path{"PATH", tools.path().string() + ":/usr/bin:/bin"};
  const auto [owner, pid] = start_owner(ensure_audio_helper().value(), {out.string(), (dir.path() / "stop").string()});
  ASSERT_TRUE(eventually([&] { return read_text(out) == "start\n" && std::filesystem::exists(ffmpeg_pid); }));
  const int ffmpeg = std::stoi(read_text(ffmpeg_pid));
  kill_owner(owner);
  EXPECT_TRUE(eventually([&] { return gone(pid) && gone(ffmpeg); }, 1s));
  // What it wrote stays, for the next start to offer.
  EXPECT_EQ(read_text(out), "start\n");
}

}  // namespace
}  // namespace shotharbor::recording
