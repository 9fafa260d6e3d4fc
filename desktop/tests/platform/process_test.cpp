/*
 * Starts real shell scripts and small tools and checks what comes back: an error text when the
 * program cannot start, otherwise an exit code or a signal, both output streams and flags for a
 * time-out or too much output. Many tests close by asking whether the test process has any child
 * left, so a child that one test leaves behind can fail a later one too. Processes that are not
 * the test's own children, such as a tool's sleeper or a detached tool, cannot be waited for, so
 * their effects are polled through /proc or a marker file.
 */
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace shotharbor::platform {
namespace {
using shotharbor::test_support::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for any of these children on a loaded machine; only the
// time-out tests expect it to run out.
constexpr auto GENEROUS = 30s;

// A file that cannot be opened gives an empty string, not an error, so callers see it as a failed
// comparison or a failed number conversion.
std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using test_support::eventually;

// Gone, or only a zombie of whoever adopted it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The line reads "pid (name) state ...", and the name may itself hold spaces and brackets, so
  // the last bracket is the one that counts. In "12 (a) b) Z 1" it stands at index 8 and the state
  // at index 10.
  const auto close = line.rfind(')');
  // The length check keeps the index inside the line. An empty or cut line counts as still
  // running, which is harmless to callers that poll, as they ask again.
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// With WNOHANG, waitpid gives 0 while a child still runs and a pid for a zombie, so both count as
// a child left. ECHILD means there is none at all. A zombie found here is reaped by the call, so
// asking twice can give two answers.
bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

ToolCall sh(const std::string& script) { return ToolCall{"sh", {"-c", script}}; }

TEST(ProcessRun, ReportsExitStatusSignalAndBothStreams) {
  struct Case {
    const char* script;
    std::optional<int> exit_code;
    std::optional<int> signal;
    const char* out;
    const char* err;
    bool success;
  };
  // Each case sets either an exit code or a signal. In the last one $$ is the shell's own pid, so
  // the shell itself dies by the signal and no exit code exists, while the line it wrote before
  // that must still arrive.
  const Case cases[] = {
      {"printf 'to out'; printf 'to err' >&2", 0, std::nullopt, "to out", "to err", true},
      {"echo partial; exit 3", 3, std::nullopt, "partial\n", "", false},
      {"echo bye >&2; kill -9 $$", std::nullopt, SIGKILL, "", "bye\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = run_process(sh(c.script), {.timeout = GENEROUS});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, c.exit_code);
    EXPECT_EQ(result->signal, c.signal);
    EXPECT_EQ(result->stdout_data, c.out);
    EXPECT_EQ(result->stderr_data, c.err);
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->success(), c.success);
  }
  EXPECT_TRUE(no_child_left());
}

TEST(ProcessRun, DrainsSeveralMebibytesOnBothStreamsWithoutDeadlock) {
  // The child fills standard error first: a runner reading only standard
  // output would never see it finish.
  constexpr std::size_t ERR_BYTES = 4 * 1024 * 1024;
  constexpr std::size_t OUT_BYTES = 6 * 1024 * 1024;
  // The doubled backslash leaves \0 for tr, which turns the zero bytes into letters. Each stream
  // then has its own letter, and bytes that land in the wrong one show up.
  const std::string script = "head -c " + std::to_string(ERR_BYTES) + " /dev/zero | tr '\\0' e >&2; head -c " +
                             std::to_string(OUT_BYTES) + " /dev/zero | tr '\\0' o";
  auto result = run_process(sh(script), {.timeout = GENEROUS});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->success());
  EXPECT_EQ(result->stdout_data, std::string(OUT_BYTES, 'o'));
  // Of standard error only its end is kept: where a tool says why it failed.
  EXPECT_EQ(result->stderr_data, std::string(KEPT_STDERR_BYTES, 'e'));
}

TEST(ProcessRun, OutputIsBoundedAndAFloodingToolIsEnded) {
  // Standard output past the bound: the tool and its group are killed at
  // once, whatever the time-out, and what it wrote up to the bound is kept.
  const auto started = std::chrono::steady_clock::now();
  // Killing just cat would let the shell go on to its sleep of 30 seconds, and the elapsed time
  // would then miss the GENEROUS limit checked below. With no time-out set, the output bound alone
  // can end this run.
  auto flood = run_process(sh("cat /dev/zero; sleep 30"),
                           {.no_timeout = true, .max_output = 1024 * 1024});
  ASSERT_TRUE(flood) << flood.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, GENEROUS);
  EXPECT_TRUE(flood->output_exceeded);
  EXPECT_FALSE(flood->success());
  EXPECT_EQ(flood->signal, SIGKILL);
  EXPECT_LE(flood->stdout_data.size(), 1024u * 1024u);
  EXPECT_TRUE(no_child_left());

  // Standard error is never a reason to end a tool: any amount, its end kept.
  auto chatty = run_process(sh("head -c 40000000 /dev/zero | tr '\\0' e >&2; echo last words >&2; echo done"),
                            {.timeout = GENEROUS, .max_output = 16});
  ASSERT_TRUE(chatty) << chatty.error();
  EXPECT_TRUE(chatty->success());
  EXPECT_EQ(chatty->stdout_data, "done\n");
  // The tool wrote 40,000,011 bytes here, the last 11 of them being "last words" and its newline.
  // Output bounded at 16 bytes does not limit this stream.
  EXPECT_EQ(chatty->stderr_data.size(), KEPT_STDERR_BYTES);
  EXPECT_TRUE(chatty->stderr_data.ends_with("eeelast words\n"));

  // Exactly the bound is no flood.
  auto exact = run_process(sh("printf 0123456789abcdef"), {.timeout = GENEROUS, .max_output = 16});
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->success());
  EXPECT_EQ(exact->stdout_data, "0123456789abcdef");
}

TEST(ProcessRun, FeedsInputTextOtherwiseReadsDevNull) {
  // Bigger than a pipe holds, so writing the input and reading the echo
  // must interleave.
  std::string big;
  // Numbered lines make every stretch of the text different, so a lost, repeated or swapped block
  // cannot pass the comparison.
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + "\n";

  struct Case {
    // No value and an empty text are separate inputs, but cat must meet the end of its input in
    // both, or the run would last until the time-out.
    std::optional<std::string> input;
    std::string expected;
  };
  const Case cases[] = {
      {std::string("hello\nworld"), "hello\nworld"}, {std::string(), ""}, {big, big}, {std::nullopt, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input ? c.input->size() : -1);
    auto result = run_process({"cat", {}}, {.timeout = GENEROUS, .input = c.input});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->success());
    EXPECT_EQ(result->stdout_data.size(), c.expected.size());
    // Compared as a bool, so a mismatch does not print megabytes of text.
    EXPECT_TRUE(result->stdout_data == c.expected);
  }
}

TEST(ProcessRun, InputTheToolNeverReadsIsNoError) {
  // The tool exits without reading; our write then meets a closed pipe, which
  // must neither end the test program nor fail the run.
  auto result = run_process(sh("exec 0<&-; exit 0"), {.timeout = GENEROUS, .input = std::string(1024 * 1024, 'x')});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->success());
  // A SIGPIPE that was blocked during the write and never taken would still be pending here, and
  // would strike once it was unblocked.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ProcessRun, ProgramsThatCannotStartAreErrors) {
  TempDir dir;
  // Mode 0644 has no execute bit, so starting it is refused even when the tests run as root.
  const fs::path not_executable = dir.script("plain", "exit 0", fs::perms(0644));
  struct Case {
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {"shotharbor-no-such-tool", "No such file or directory (os error 2)"},
      {(dir.path() / "missing").string(), "No such file or directory (os error 2)"},
      {not_executable.string(), "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto result = run_process({c.program, {}}, {.timeout = GENEROUS});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);

    // A detached start must also learn whether the program could be executed before it returns,
    // since nobody waits for it afterwards.
    auto detached = spawn_detached({c.program, {}});
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error(), c.error);
  }
  EXPECT_TRUE(no_child_left());
}

TEST(ProcessRun, FindsProgramsOnPath) {
  const auto sh_path = find_program("sh");
  ASSERT_TRUE(sh_path);
  EXPECT_TRUE(sh_path->is_absolute());
  EXPECT_EQ(sh_path->filename(), "sh");
  EXPECT_EQ(find_program("shotharbor-no-such-tool"), std::nullopt);
  // A path is given back as it stands, even on systems where /bin is a link to another folder.
  EXPECT_EQ(find_program("/bin/sh"), fs::path("/bin/sh"));
  EXPECT_EQ(find_program(""), std::nullopt);
}

TEST(ProcessRun, ExtraEnvironmentAddsAndReplaces) {
  auto result = run_process(sh("printf '%s|%s' \"$SHOTHARBOR_EXTRA\" \"$HOME\""),
                            {.timeout = GENEROUS, .env = {{"SHOTHARBOR_EXTRA", "yes"}, {"HOME", "/elsewhere"}}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_data, "yes|/elsewhere");
}

TEST(ProcessTimeout, StopsTheToolAndWhatItStarted) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "sleeper.pid";
  struct Case {
    const char* name;
    std::string script;
    int signal;
  };
  const Case cases[] = {
      {"honours TERM", "echo started; sleep 30 & echo $! > '" + pid_file.string() + "'; wait", SIGTERM},
      // Ignored signals stay ignored across exec, so the sleeper ignores TERM too.
      {"ignores TERM", "trap '' TERM; echo started; sleep 30 & echo $! > '" + pid_file.string() + "'; wait; wait",
       SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case could read the first sleeper's pid and pass on a process that
    // is long gone.
    fs::remove(pid_file);
    // The 300 ms also have to be enough for the shell to start and write the pid file, which is
    // read below.
    auto result = run_process(sh(c.script), {.timeout = 300ms});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->timed_out);
    EXPECT_FALSE(result->success());
    EXPECT_EQ(result->exit_code, std::nullopt);
    EXPECT_EQ(result->signal, c.signal);
    EXPECT_EQ(result->stdout_data, "started\n");

    // The conversion stops at the newline that echo wrote after the number.
    const pid_t sleeper = std::stoi(read_file(pid_file));
    EXPECT_TRUE(eventually([&] { return process_gone(sleeper); })) << "the tool's own child still runs";
  }
  EXPECT_TRUE(no_child_left());
}

TEST(ProcessDetached, StartsWithoutWaitingAndLeavesNoZombie) {
  TempDir dir;
  const fs::path marker = dir.path() / "marker";
  // The tool writes to a temporary name and renames it, so the marker appears with its full
  // content and is never read half written. The sleep makes it likely that the tool still runs
  // when the test first looks for children.
  const fs::path tool =
      dir.script("tool",
                 "sleep 0.2\n"
                 "{ printf '%s|%s|' \"$1\" \"$SHOTHARBOR_EXTRA\"; cat; } > '" +
                     marker.string() + ".tmp'\nmv '" + marker.string() + ".tmp' '" + marker.string() + "'");
  auto started = spawn_detached({tool.string(), {"an argument"}}, {{"SHOTHARBOR_EXTRA", "extra"}});
  ASSERT_TRUE(started) << started.error();
  // Not our child at any point after the start returns.
  EXPECT_TRUE(no_child_left());
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
  // Standard input was /dev/null: cat read nothing.
  EXPECT_EQ(read_file(marker), "an argument|extra|");
  EXPECT_TRUE(no_child_left());
}

TEST(ProcessRun, ManyThreadsAtOnce) {
  constexpr int THREADS = 12;
  constexpr int RUNS = 8;
  // Each thread writes to its own slot and the vector never grows, so no lock is needed. The slots
  // are read after all threads have joined.
  std::vector<std::string> failures(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &failures] {
      for (int r = 0; r < RUNS; ++r) {
        const std::string id = std::to_string(t) + "-" + std::to_string(r);
        // After the script, sh takes the first argument as $0, so the id is $1 and the exit code
        // $2. Run "3-5" must give back "in 3-5", "3-5" and 5; results mixed up between threads
        // show a different id. A pipe end leaked into another thread's child could also keep cat
        // waiting for the end of its input.
        auto result = run_process({"sh", {"-c", "cat; printf %s \"$1\" >&2; exit $2", "sh", id, std::to_string(r)}},
                                  {.timeout = GENEROUS, .input = "in " + id});
        if (!result) {
          failures[t] += result.error() + "; ";
        } else if (result->stdout_data != "in " + id || result->stderr_data != id || result->exit_code != r) {
          failures[t] += "run " + id + " got '" + result->stdout_data + "' '" + result->stderr_data + "'; ";
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_TRUE(no_child_left());
}

// A tool that waits on the user has no time-out, yet it must not outlive the
// program: here the program is a forked copy of the test, killed mid-run.
TEST(ProcessEndWithUs, ToolEndsWhenItsStarterDies) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::close(fds[0]);
    (void)run_process(sh("sleep 60"), {.no_timeout = true, .end_with_us = true, .on_start = [&](int pid) {
                                         (void)!::write(fds[1], &pid, sizeof pid);
                                       }});
    ::_exit(0);
  }
  ::close(fds[1]);
  int tool = 0;
  // Waits until the tool has been started and its pid sent. The write end was closed on this side
  // first, so a starter that ends without starting a tool gives a short read instead of a hang.
  ASSERT_EQ(::read(fds[0], &tool, sizeof tool), static_cast<ssize_t>(sizeof tool));
  ::close(fds[0]);
  // Shows that the tool was alive before its starter is killed, so its later end can be put down
  // to that.
  EXPECT_FALSE(process_gone(tool));
  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  // SIGKILL cannot be caught, so the starter had no chance to clean up, and the tool's end must
  // not depend on code running there.
  EXPECT_TRUE(eventually([&] { return process_gone(tool); }));
}

TEST(ProcessEndWithUs, RunsAndReportsLikeAnyOtherRun) {
  int started = 0;
  auto run = run_process(sh("echo out; echo err >&2; exit 3"),
                         {.end_with_us = true, .on_start = [&](int pid) { started = pid; }});
  ASSERT_TRUE(run);
  // Still 0 if the start callback was never called.
  EXPECT_GT(started, 0);
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->stdout_data, "out\n");
  EXPECT_EQ(run->stderr_data, "err\n");
  auto missing = run_process({"no-such-tool-here", {}}, {.end_with_us = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(no_child_left());
}

}  // namespace
}  // namespace shotharbor::platform
