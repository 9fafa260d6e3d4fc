#include "core/cleanup.hpp"

#include "platform/installation.hpp"
#include "platform/instances.hpp"
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace shotharbor::cleanup {
namespace {

namespace fs = std::filesystem;

// The processes this test's copies of the program are matched by: our
// executable's name, started under this test's home.
platform::InstanceMatch name_only() { return {std::string(PROCESS_NAME), std::nullopt}; }

// A stand-in instance: a copy of `sleep` named like our program, so the
// process table shows it under our executable's name. Started under our own
// home unless given another, as a copy the user runs beside the tests is.
class FakeInstance {
 public:
  explicit FakeInstance(bool ignore_term = false, std::optional<std::string> home = std::nullopt) {
    static int counter = 0;
    folder_ =
        fs::temp_directory_path() / ("fake-instance-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    fs::create_directories(folder_);
    const fs::path binary = folder_ / "shotharbor-desktop";
    fs::copy_file("/bin/sleep", binary);
    // Built before the fork: the child only execs.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!home || !std::string_view(*entry).starts_with("HOME=")) env.emplace_back(*entry);
    }
    if (home) env.push_back("HOME=" + *home);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // Ignored signals stay ignored across exec.
      if (ignore_term) signal(SIGTERM, SIG_IGN);
      execle(binary.c_str(), "shotharbor-desktop", "30", nullptr, envp.data());
      _exit(127);
    }
    // Until exec is done the child still runs the test's own executable.
    for (int i = 0; i < 200 && !platform::is_process_named(pid_, name_only()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FakeInstance() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  pid_t pid() const { return pid_; }
  // Reaps the child once it was killed, so it no longer shows as a process.
  bool reaped_within(std::chrono::milliseconds wait) {
    for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool alive() { return waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
};

void write_pid_file(const std::string& text) {
  auto path = instance_pid_path();
  ASSERT_TRUE(path.has_value());
  fs::create_directories(path->parent_path());
  std::ofstream(*path) << text;
}

std::string read_pid_file() {
  std::ifstream in(*instance_pid_path());
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Cleanup, TemporaryNamesOfOurs) {
  const std::pair<const char*, bool> cases[] = {
      {"shotharbor-", true},          {"shotharbor-3f2a.png", true}, {"shotharbor", false},
      {"my-shotharbor-x.png", false}, {"ShotHarbor-x", false},
  };
  for (const auto& [name, ours] : cases) EXPECT_EQ(is_our_temporary_name(name), ours) << name;
}

TEST(Cleanup, PidFileCountsOnlyALiveInstanceOfOurs) {
  write_pid_file("abc");
  EXPECT_TRUE(running_instance_pids().empty());
  write_pid_file("");
  EXPECT_TRUE(running_instance_pids().empty());
  // Our own test process is alive but is not named like the program.
  write_pid_file(std::to_string(getppid()));
  EXPECT_TRUE(running_instance_pids().empty());

  FakeInstance instance;
  write_pid_file(" " + std::to_string(instance.pid()) + "\n");
  // Found by the pid file and by the process table: listed once.
  EXPECT_EQ(running_instance_pids(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(instance.pid())});
  fs::remove(*instance_pid_path());
  EXPECT_EQ(running_instance_pids(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(instance.pid())});
}

TEST(Cleanup, ACopyUnderAnotherHomeIsNotATestRunsInstance) {
  // A copy of the program the user runs beside the tests: same user, same
  // executable's name, its own home.
  FakeInstance users_own(/*ignore_term=*/false, "/home/someone-else");
  FakeInstance ours;
  const auto pid_of = [](const FakeInstance& instance) { return static_cast<std::uint32_t>(instance.pid()); };
  write_pid_file(std::to_string(users_own.pid()));
  EXPECT_EQ(running_instance_pids(), std::vector<std::uint32_t>{pid_of(ours)});
  testing::internal::CaptureStderr();
  std::thread reaper([&] { ours.reaped_within(std::chrono::seconds(2)); });
  EXPECT_EQ(run_cli_quit(), 0);
  reaper.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), QUIT_COMPLETE_LINE);
  EXPECT_TRUE(users_own.alive()) << "the test stopped a copy it did not start";

  // Without the test's home, every copy of our user counts, as for a user.
  const char* set = std::getenv(TEST_INSTANCE_HOME_VARIABLE);
  ASSERT_NE(set, nullptr) << "the test's home does not narrow the scan";
  const std::string home = set;
  unsetenv(TEST_INSTANCE_HOME_VARIABLE);
  const auto all = running_instance_pids();
  setenv(TEST_INSTANCE_HOME_VARIABLE, home.c_str(), 1);
  EXPECT_NE(std::ranges::find(all, pid_of(users_own)), all.end());
}

TEST(Cleanup, GuardLetsQuitSmokeTestAndUninstallThrough) {
  // Another process holds the guard's lock, as a running instance does.
  auto path = instance_lock_path();
  ASSERT_TRUE(path.has_value());
  fs::create_directories(path->parent_path());
  int holder[2];
  ASSERT_EQ(pipe(holder), 0);
  pid_t child = fork();
  if (child == 0) {
    int fd = open(path->c_str(), O_RDWR | O_CREAT, 0600);
    flock(fd, LOCK_EX);
    [[maybe_unused]] auto ready = write(holder[1], "x", 1);
    pause();
    _exit(0);
  }
  char ready;
  ASSERT_EQ(read(holder[0], &ready, 1), 1);
  EXPECT_TRUE(another_instance_runs({"shotharbor-desktop"}));
  for (const char* flag : {"--quit", "--smoke-test", "--uninstall"}) {
    EXPECT_FALSE(another_instance_runs({"shotharbor-desktop", flag})) << flag;
  }
  // A run that skipped the guard (a smoke test) leaves the holder's pid file
  // and its guard alone, at start and at its end.
  write_pid_file(std::to_string(child));
  register_instance_pid();
  clear_instance_pid();
  EXPECT_EQ(read_pid_file(), std::to_string(child));
  EXPECT_TRUE(another_instance_runs({"shotharbor-desktop"}));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Once the holder is gone, the lock is ours.
  EXPECT_FALSE(another_instance_runs({"shotharbor-desktop"}));
}

TEST(Cleanup, QuitStopsInstancesAndReportsSurvivors) {
  {
    FakeInstance instance;
    write_pid_file(std::to_string(instance.pid()));
    testing::internal::CaptureStderr();
    // The fake is our child: it stays a zombie until reaped, so reap it while
    // --quit waits between its signals.
    std::thread reaper([&] { instance.reaped_within(std::chrono::seconds(2)); });
    EXPECT_EQ(run_cli_quit(), 0);
    reaper.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), QUIT_COMPLETE_LINE);
    EXPECT_FALSE(fs::exists(*instance_pid_path()));
  }
  {
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_cli_quit(), 0);  // nothing running
    EXPECT_EQ(testing::internal::GetCapturedStderr(), QUIT_COMPLETE_LINE);
  }
}

TEST(Cleanup, AnInstanceThatIgnoresTermIsKilled) {
  FakeInstance stubborn(/*ignore_term=*/true);
  std::thread reaper([&] { stubborn.reaped_within(std::chrono::seconds(3)); });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(kill_other_instances());
  testing::internal::GetCapturedStderr();
  reaper.join();
}

TEST(Cleanup, UninstallStopsTheInstanceAndRemovesOurData) {
  FakeInstance instance;
  auto data = platform::paths::app_data_dir();
  auto cache = platform::paths::cache_dir();
  auto temp = platform::paths::temp_dir();
  ASSERT_TRUE(data && cache && temp);
  const fs::path logs = platform::paths::log_dir();
  for (const auto& folder : {*data / "webview", *cache, logs}) fs::create_directories(folder);
  std::ofstream(*data / "config.json") << "{}";
  std::ofstream(*temp / "shotharbor-1234.png") << "x";
  std::ofstream(*temp / "keep-me.txt") << "x";
  fs::create_directories(*temp / "shotharbor-folder");
  const fs::path unrelated = fs::path(std::getenv("HOME")) / "Documents" / "mine.txt";
  fs::create_directories(unrelated.parent_path());
  std::ofstream(unrelated) << "x";

  testing::internal::CaptureStderr();
  auto removed = run_cli_uninstall();
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(printed, std::string(UNINSTALL_DONE_LINE) + shotharbor::platform::uninstall_finish_line() +
                         std::string(UNINSTALL_LIBRARY_LINE));
  EXPECT_TRUE(instance.reaped_within(std::chrono::seconds(2))) << "the instance was not stopped";
  for (const auto& gone : {*data, *cache, logs, *temp / "shotharbor-1234.png"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  // Only files of ours go from the temporary folder; nothing else is touched.
  for (const auto& kept : {*temp / "keep-me.txt", *temp / "shotharbor-folder", unrelated}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
}

TEST(Cleanup, LaunchByTheLoginItemIsNotUserInitiated) {
  EXPECT_TRUE(is_user_initiated_launch({"shotharbor-desktop"}));
  EXPECT_FALSE(is_user_initiated_launch({"shotharbor-desktop", "--autostart"}));
  EXPECT_TRUE(is_user_initiated_launch({"shotharbor-desktop", "--autostart=1"}));
}

TEST(Cleanup, MacosPermissionResetsInOrder) {
  auto calls = macos::tccutil_reset_commands("app.example.desktop");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (platform::ToolCall{"tccutil", {"reset", "ScreenCapture", "app.example.desktop"}}));
  EXPECT_EQ(calls[1].args[1], "Microphone");
  EXPECT_EQ(calls[2].args[1], "Accessibility");
  EXPECT_EQ(platform::macos::kill_command(platform::StopSignal::Term, 42),
            (platform::ToolCall{"kill", {"-TERM", "42"}}));
  EXPECT_EQ(platform::macos::ps_comm_command(7), (platform::ToolCall{"ps", {"-p", "7", "-o", "comm="}}));
  EXPECT_EQ(platform::macos::pgrep_command(PROCESS_NAME), (platform::ToolCall{"pgrep", {"-x", "shotharbor-desktop"}}));
}

TEST(Cleanup, ExecutableNamesFromTheProcessTable) {
  EXPECT_EQ(platform::executable_name_of("/opt/x/shotharbor-desktop"), "shotharbor-desktop");
  EXPECT_EQ(platform::executable_name_of("/opt/x/shotharbor-desktop (deleted)"), "shotharbor-desktop");
}

}  // namespace
}  // namespace shotharbor::cleanup
