// The audio recorder program's contract, over a fake ffmpeg first on PATH:
// arguments, the stop file, failure texts, and its ffmpeg dying with it.

#include "platform/child_process.hpp"
#include "platform/screen_recorder.hpp"
#include "recording/recording_start.hpp"
#include "recording/read_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace shotharbor::recording {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;

class AudioRecorder : public testing::Test {
 protected:
  platform::ToolCall call() const { return {helper, {out.string(), stop.string()}}; }

  TempDir tools;
  TempDir files;
  ScopedEnv path{"PATH", tools.path().string() + ":/usr/bin:/bin"};
  ScopedEnv log{"ARGS_LOG", (tools.path() / "args.log").string()};
  std::string helper = ensure_audio_helper().value();
  std::filesystem::path out = files.path() / "shotharbor-audio-1.m4a";
  std::filesystem::path stop = files.path() / "shotharbor-stop-1";
};

TEST_F(AudioRecorder, StopFileEndsItWithAFinishedFile) {
  // Records until "q" arrives on its input, then finishes the file.
  tools.script("ffmpeg", "for a; do out=$a; done\necho \"$@\" > \"$ARGS_LOG\"\necho $$ >> \"$ARGS_LOG\"\n"
                         "echo start > \"$out\"\nread q\necho finished >> \"$out\"\n");
  auto child = platform::ChildProcess::start(call());
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(child->try_wait().value());
  std::ofstream(stop) << "";  // existence alone counts
  const auto began = Clock::now();
  const auto status = child->wait();
  EXPECT_LT(Clock::now() - began, 1000ms);
  EXPECT_EQ(status.code, 0);
  EXPECT_FALSE(std::filesystem::exists(stop));
  EXPECT_EQ(read_text(out), "start\nfinished\n");
  // Exactly the platform's audio arguments: the program cannot link them.
  std::string expected;
  for (const auto& arg : platform::linux_form::pulse_audio_args(out.string())) expected += (expected.empty() ? "" : " ") + arg;
  EXPECT_TRUE(read_text(tools.path() / "args.log").starts_with(expected + "\n"));
}

TEST_F(AudioRecorder, FailuresAreOneLineAndExitOne) {
  tools.script("ffmpeg", "echo '' >&2\necho 'default: Connection refused' >&2\nexit 1");
  auto child = platform::ChildProcess::start(call());
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait().code, 1);
  EXPECT_EQ(child->error_output(), "Failed to start recording: default: Connection refused\n");
  auto usage = platform::ChildProcess::start({helper, {}});
  EXPECT_EQ(usage->wait().code, 1);
  EXPECT_EQ(usage->error_output(), "Usage: shotharbor-record-audio <output-path> <stop-sentinel-path>\n");
}

// An ffmpeg that fails after it had begun: the part it wrote stays, and the
// line says the recording stopped rather than that it never started.
TEST_F(AudioRecorder, AFailureMidwayTellsTheRecordingStopped) {
  tools.script("ffmpeg", "for a; do out=$a; done\necho start > \"$out\"\n"
                         "echo 'av_interleaved_write_frame(): No space left on device' >&2\nexit 1");
  auto child = platform::ChildProcess::start(call());
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait().code, 1);
  EXPECT_EQ(child->error_output(), "Recording stopped: av_interleaved_write_frame(): No space left on device\n");
  EXPECT_EQ(read_text(out), "start\n");
}

TEST_F(AudioRecorder, ItsFfmpegDiesWithIt) {
  tools.script("ffmpeg", "echo $$ > \"$ARGS_LOG\"\nwhile :; do sleep 0.1; done");
  auto child = platform::ChildProcess::start(call());
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(500ms);
  const int ffmpeg = std::stoi(read_text(tools.path() / "args.log"));
  child->kill_and_wait();
  bool gone = false;
  for (int i = 0; i < 40 && !gone; ++i) {
    std::this_thread::sleep_for(50ms);
    const std::string state = read_text("/proc/" + std::to_string(ffmpeg) + "/stat");
    gone = state.empty() || state.find(") Z") != std::string::npos;
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace shotharbor::recording
