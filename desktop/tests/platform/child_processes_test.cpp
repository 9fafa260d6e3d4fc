// Ending our own children by the name of what they run: the ones named end
// (also one that ignores the polite signal), others are left alone.

#include "platform/child_process.hpp"
#include "platform/instances.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

using shotharbor::test_support::TempDir;

namespace shotharbor {
namespace {

// Starts `program` with `args` and answers its pid.
pid_t start(const std::filesystem::path& program, std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// Whether the child has exited (and reaps it).
bool exited(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; }

TEST(EndChildProcesses, EndsTheNamedOnesEvenWhenTheyIgnoreTermAndLeavesTheRest) {
  TempDir dir;
  // Copies of the shell under names of our choosing; the loops keep the shell
  // itself running (a single command may be exec'd in its place).
  const auto named = dir.path() / "ToEndLooper";
  const auto other = dir.path() / "KeptLooper";
  std::filesystem::copy_file("/bin/sh", named);
  std::filesystem::copy_file("/bin/sh", other);
  const pid_t polite = start(named, {"-c", "while :; do sleep 0.05; done"});
  const pid_t stubborn = start(named, {"-c", "trap '' TERM; while :; do sleep 0.05; done"});
  const pid_t kept = start(other, {"-c", "while :; do sleep 0.05; done"});
  usleep(200'000);  // each shell has started

  EXPECT_EQ(platform::end_child_processes("ToEnd", std::chrono::milliseconds(500)), 2U);

  EXPECT_TRUE(exited(polite));
  EXPECT_TRUE(exited(stubborn));
  EXPECT_FALSE(exited(kept));
  EXPECT_EQ(platform::end_child_processes("ToEnd", std::chrono::milliseconds(500)), 0U);
  kill(kept, SIGKILL);
  waitpid(kept, nullptr, 0);
}

// A watcher of a child wakes the moment it ends, not at the end of its wait
// nor at the next look of a poll; a child still running is left running and
// unreaped.
TEST(ChildProcessWait, WakesWhenTheChildEndsAndLeavesARunningOneAlone) {
  // It ends the moment it reads its line, which another thread writes 20 ms
  // into the wait: a poll of every 200 ms would wake 180 ms after that.
  auto quick = platform::ChildProcess::start({"/bin/sh", {"-c", "read line; exit 3"}}, {.input_pipe = true});
  ASSERT_TRUE(quick) << quick.error();
  std::atomic<std::chrono::steady_clock::time_point> written{};
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    written = std::chrono::steady_clock::now();
    quick->write_input("end\n");
  });
  quick->wait_for_end(std::chrono::seconds(30));
  const auto woke = std::chrono::steady_clock::now();
  writer.join();
  EXPECT_LT(woke - written.load(), std::chrono::milliseconds(100));
  const auto ended = quick->try_wait();
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_EQ((*ended)->code, 3);
  quick->wait_for_end(std::chrono::seconds(30));  // ended and reaped: at once

  auto running = platform::ChildProcess::start({"/bin/sh", {"-c", "sleep 30"}});
  ASSERT_TRUE(running) << running.error();
  running->wait_for_end(std::chrono::milliseconds(100));
  const auto still = running->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value());
}

}  // namespace
}  // namespace shotharbor
