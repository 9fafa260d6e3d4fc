// Start, cancel and stop with fake recorders first on PATH: the route's
// arguments, one start at a time, early deaths, and the bounded ends.

#include "capture/still_capture.hpp"
#include "core/state.hpp"
#include "platform/paths.hpp"
#include "recording/recorder_run_file.hpp"
#include "recording/recorder_end.hpp"
#include "recording/blocking.hpp"
#include "recording/read_text.hpp"
#include "recording/recording_recovery.hpp"
#include "support/fake_app.hpp"
#include "support/http_test_server.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace shotharbor::recording {
namespace {

using namespace std::chrono_literals;
using test_support::FakeApp;
using test_support::ScopedEnv;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;

// A recorder that writes its arguments and pid, then grows its output (the
// last argument) until SIGINT, on which it ends `on_int`.
std::string fake_ffmpeg(const std::string& on_int) {
  // The loop leaves the last argument in `out`. Each run appends one line to the log, so `calls()`
  // also counts the starts; the pids go to a file of their own. `on_int` is placed between single
  // quotes and so must not contain one; its "$out" is expanded when the signal arrives. An empty
  // `on_int` gives `trap '' INT`, which makes the shell ignore the signal.
  return "for a; do out=$a; done\n"
         "echo \"$@\" >> \"$ARGS_LOG\"\n"
         "echo $$ >> \"$ARGS_LOG.pids\"\n"
         "trap '" + on_int + "' INT\n"
         "while :; do echo x >> \"$out\"; sleep 0.1; done\n";
}

// Holds the app together with an environment in which the recorder and other tools are scripts of
// the test. The tests start recordings through the blocking calls and then read what the scripts
// left: arguments, pids and the output file.
class RecorderLifecycle : public testing::Test {
 protected:
  RecorderLifecycle() {
    std::filesystem::create_directories(bin.path());
  }
  // Ends a recorder that a test left running, while the app and the folders still exist. The
  // answer is dropped, since most tests have no recording by then.
  ~RecorderLifecycle() override { (void)cancel_recording(app); }

  void fake(const std::string& body) { tools.script("ffmpeg", body); }
  // One entry for each logged run. A log that was never written reads as empty text and gives an
  // empty list, which is how a test shows that no recorder was started.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(tools.path() / "args.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::filesystem::path temp_folder() const { return tmp.path() / ("shotharbor-" + std::to_string(::getuid())); }
  // The first recorder's pid, once it has started.
  int recorder_pid() {
    // The pid file may hold several lines. `stoi` stops at the first line's end, so later
    // recorders do not change the answer.
    EXPECT_TRUE(app.pump_until([&] { return !read_text(tools.path() / "args.log.pids").empty(); }));
    return std::stoi(read_text(tools.path() / "args.log.pids"));
  }
  // A stop without a connection answers `not_connected` and leaves the file alone. Tests of what
  // comes after that check call this first.
  void connect() {
    auto account = app.shared().app.lock();
    account->connected = true;
    account->api_key = "key";
  }

  // A recorder that writes nothing until `go` exists: its start is under way
  // until the test says.
  std::filesystem::path go() const { return tools.path() / "go"; }
  std::string held_until_go() const {
    // The pid is written before the wait, so `recorder_pid()` can answer while no data has come
    // yet. The SIGINT trap is set only after `go` exists, and the script then logs its pid a
    // second time.
    return "echo $$ >> \"$ARGS_LOG.pids\"\nwhile [ ! -e \"" + go().string() + "\" ]; do sleep 0.05; done\n" +
           fake_ffmpeg("exit 0");
  }
  void wait_until_starting() {
    ASSERT_TRUE(app.pump_until([&] { return app.shared().recording.snapshot().starting; }));
  }
  // Starts such a recording on `starter`; answers its recorder's pid once
  // the start is under way.
  int start_held(std::optional<std::expected<void, RecordingError>>& started, std::thread& starter) {
    fake(held_until_go());
    // The blocking start returns only after the recorder's first data, which cannot come before
    // `go()` exists, so it needs its own thread. `started` is written there: join `starter` before
    // reading it.
    starter = std::thread([this, &started] { started = start_recording(app, "screen", false, std::nullopt); });
    wait_until_starting();
    return recorder_pid();
  }

  TempDir tools;
  TempDir bin;
  TempDir tmp;
  // Members are built in this order and destroyed in reverse, so the environment must stay above
  // `app` to be in place for its whole life. The system folders stay on PATH for the shell's tools
  // and for programs that a test does not replace.
  ScopedEnv path{"PATH", tools.path().string() + ":/usr/bin:/bin"};
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  ScopedEnv args_log{"ARGS_LOG", (tools.path() / "args.log").string()};
  ScopedEnv display{"DISPLAY", ":42"};
  FakeApp app;
};

TEST_F(RecorderLifecycle, ScreenStartRecordsWithX11grabAndCancelDeletesTheFile) {
  fake(fake_ffmpeg("exit 0"));
  // "Screen" with a capital is accepted like "screen".
  ASSERT_TRUE(start_recording(app, "Screen", false, std::nullopt));
  std::string output;
  {
    // The lock is held only in this block; the calls below need the same state.
    auto state = app.shared().recording.lock();
    ASSERT_TRUE(state->running);
    output = state->output_path.value();
    // A screen recorder is ended by a signal, so it has no stop file.
    EXPECT_FALSE(state->stop_sentinel);
  }
  EXPECT_EQ(std::filesystem::path(output).parent_path(), temp_folder());
  EXPECT_TRUE(std::filesystem::path(output).filename().string().starts_with("shotharbor-recording-"));
  // No wait is needed here: the script logs its arguments before its first data, and the start
  // returned only after that data.
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0], "-hide_banner -nostats -loglevel error -y -f x11grab -draw_mouse 1 -framerate 30 -i :42 -c:v libx264 -preset ultrafast -crf 28 "
                        "-pix_fmt yuv420p -flush_packets 1 -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000 " + output);
  ASSERT_TRUE(pause_recording(app));
  // Marked by the recording's owner, in order.
  EXPECT_TRUE(app.pump_until([&] { return app.shared().recording.snapshot().paused; }));
  // Once the cancel has answered, the recorder has ended, its file is deleted and the state is
  // cleared, so the checks below need no polling.
  EXPECT_TRUE(cancel_recording(app));
  EXPECT_FALSE(std::filesystem::exists(output));
  auto state = app.shared().recording.lock();
  EXPECT_FALSE(state->running || state->output_path || state->paused);
}

TEST_F(RecorderLifecycle, RefusalsStartNothing) {
  fake(fake_ffmpeg("exit 0"));
  // A microphone with a window is refused by the type alone, before any tool is looked for.
  auto area_audio = start_recording(app, "window", true, std::nullopt);
  ASSERT_FALSE(area_audio);
  EXPECT_EQ(area_audio.error().stage, RecordingStage::Start);
  EXPECT_TRUE(area_audio.error().message.starts_with("Window and region capture cannot include the microphone"));
  // A sound server without sources: the named microphone matches nothing, so the start is refused
  // instead of recording without sound.
  tools.script("pactl", "echo '[]'");
  auto no_microphone = start_recording(app, "screen", true, std::string("USB Mic"));
  ASSERT_FALSE(no_microphone);
  EXPECT_EQ(no_microphone.error().message,
            "No microphone input found for ffmpeg. Check that PulseAudio lists one: pactl list sources.");
  // From here to the end of the test no tool can be found, not even the scripts.
  ScopedEnv no_ffmpeg{"PATH", "/nonexistent"};
  auto missing = start_recording(app, "screen", true, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Screen + microphone requires ffmpeg. Install: sudo apt install ffmpeg");
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(pause_recording(app).error().to_string(), "No active recording");
  EXPECT_EQ(resume_recording(app).error().to_string(), "No active recording");
}

TEST_F(RecorderLifecycle, EarlyDeathReportsExitAndFirstErrorLine) {
  // The blank first line is skipped and the next one is reported with its leading spaces, hence
  // the three spaces after the full stop in the message. "second" is left out.
  fake("echo '' >&2\necho '  x11grab: cannot open display' >&2\necho second >&2\nexit 3");
  auto failed = start_recording(app, "screen", false, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_command_error(failed.error()),
            R"({"message":"Recording failed: Recording stopped immediately (exit Some(3)).   x11grab: cannot open display. Check that ffmpeg can reach the X display and, for audio, the PulseAudio microphone.","stage":"process_exited"})");
  // A process ended by a signal has no exit code, shown as "None". It also wrote no error, so
  // "unknown error" takes that place.
  fake("kill -TERM $$");
  failed = start_recording(app, "screen", false, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Recording stopped immediately (exit None). unknown error. Check that ffmpeg can reach the X display and, "
            "for audio, the PulseAudio microphone.");
  // A failed start must clear `starting`, or later starts would be refused as already recording.
  EXPECT_FALSE(app.shared().recording.lock()->starting);
}

// The real ffmpeg with no X server behind its display: what the user is told
// is its own error, not the banner it prints first.
TEST_F(RecorderLifecycle, RealFfmpegWithoutADisplayReportsItsOwnError) {
  // Takes the place of the fixture's display. No script named ffmpeg is made in this test, so the
  // search along PATH goes on to the system's own.
  ScopedEnv no_server{"DISPLAY", ":4242"};
  auto failed = start_recording(app, "screen", false, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stage, RecordingStage::ProcessExited);
  const std::string& message = failed.error().message;
  EXPECT_TRUE(message.starts_with("Recording stopped immediately (exit Some(1)). ")) << message;
  EXPECT_NE(message.find("Cannot open display :4242"), std::string::npos) << message;
  EXPECT_EQ(message.find("ffmpeg version"), std::string::npos) << message;
}

TEST_F(RecorderLifecycle, CancelKillsARecorderThatIgnoresSigintAfterTwoSeconds) {
  // An empty trap ignores SIGINT, and the loop keeps writing, so nothing but a kill ends this
  // recorder.
  fake(fake_ffmpeg(""));
  ASSERT_TRUE(start_recording(app, "screen", false, std::nullopt));
  const auto output = app.shared().recording.lock()->output_path.value();
  const auto began = Clock::now();
  EXPECT_TRUE(cancel_recording(app));
  const auto took = Clock::now() - began;
  // The recorder gets two seconds to end by itself. The lower bound shows that it was not killed
  // early, the upper one that the wait is limited; both leave some room for timing.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
  EXPECT_FALSE(std::filesystem::exists(output));
}

TEST_F(RecorderLifecycle, TwoStartsAtOnceGiveOneRecorder) {
  fake(fake_ffmpeg("exit 0"));
  std::optional<std::expected<void, RecordingError>> first, second;
  std::thread a([&] { first = start_recording(app, "screen", false, std::nullopt); });
  std::thread b([&] { second = start_recording(app, "screen", false, std::nullopt); });
  a.join();
  b.join();
  // Exactly one start succeeds, but which one is up to the threads, so the test picks the refused
  // one by its result.
  EXPECT_NE(first->has_value(), second->has_value());
  const auto& refused = first->has_value() ? *second : *first;
  EXPECT_EQ(refused.error().message, ALREADY_RECORDING);
  // The refused start did not even launch a recorder: one that was launched and then ended could
  // have left a second line.
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(RecorderLifecycle, CancelDuringTheStartsCheckLeavesNothingRunning) {
  std::optional<std::expected<void, RecordingError>> started;
  std::thread starter;
  const int pid = start_held(started, starter);
  // The cancel has to answer while the recorder is still held, without waiting for the start to
  // finish.
  EXPECT_TRUE(cancel_recording(app));
  // A recorder that had survived the cancel would now begin to write. Creating the file only after
  // the cancel makes such a survivor visible in the checks below.
  std::ofstream(go()) << "";
  starter.join();
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().message, CANCELLED_WHILE_STARTING);
  auto state = app.shared().recording.lock();
  EXPECT_FALSE(state->running || state->starting || state->output_path);
  // Signal 0 sends nothing and only asks whether the process exists. A zombie would still count as
  // existing, so a failure means that the recorder has ended and has been reaped.
  EXPECT_NE(::kill(pid, 0), 0);
  // Neither an output file nor the run file may stay behind.
  EXPECT_TRUE(std::filesystem::is_empty(temp_folder()));
}

// A stop while the start waits for its recorder: that recorder is stopped
// as soon as it records, and none runs on once the stop has answered.
TEST_F(RecorderLifecycle, AStopDuringTheStartEndsTheRecordingItStarts) {
  std::optional<std::expected<void, RecordingError>> started;
  std::thread starter;
  const int pid = start_held(started, starter);
  RecordingController& owner = RecordingController::of(app);
  std::promise<StoppedRecorder> stop;
  // The controller is used directly because the blocking call would wait here, and the recorder
  // could then never be let go. The promise is captured by reference, so it must live until the
  // answer has come.
  owner.stop({}, [&stop](StoppedRecorder stopped) { stop.set_value(std::move(stopped)); });
  std::ofstream(go()) << "";
  starter.join();
  // The start itself still succeeds; the waiting stop acts on the recording only after that.
  EXPECT_TRUE(*started);
  const auto stopped = stop.get_future().get();
  ASSERT_TRUE(stopped.output);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(app.shared().recording.snapshot().running);
  // The stop hands over the output path, and its receiver has to release it. The test waits for
  // that answer, so the listing below comes after the release.
  wait_for_answer<bool>([&](std::function<void(bool)> done) { owner.release(*stopped.output, [done] { done(true); }); });
  EXPECT_EQ(list_recording_orphans(app).size(), 1u);
}

// The start waits for the recorder's own sign that it records (its first
// data), however long that takes, not a fixed time.
TEST_F(RecorderLifecycle, TheStartWaitsForTheRecordersFirstDataOrItsEnd) {
  // `failure` is empty where the recorder is expected to live; `message` is then not looked at.
  struct Case {
    std::string body;
    std::optional<RecordingStage> failure;
    std::string message;
  };
  const std::string hint = "Check that ffmpeg can reach the X display and, for audio, the PulseAudio microphone.";
  // The first recorder dies after 0.7 s without data, the second writes after 0.7 s, and the third
  // neither writes nor ends. Only the third uses up the whole limit, and it fails in the stage
  // `Start` because no process has exited.
  for (const auto& c : std::vector<Case>{
           {"sleep 0.7; echo 'x11grab: lost display' >&2; exit 1", RecordingStage::ProcessExited,
            "Recording stopped immediately (exit Some(1)). x11grab: lost display. " + hint},
           {"sleep 0.7\n" + fake_ffmpeg("exit 0"), std::nullopt, ""},
           {"while :; do sleep 0.1; done", RecordingStage::Start, "The recorder wrote nothing in 5 s. " + hint},
       }) {
    const auto recorder = tools.script("recorder", "for a; do out=$a; done\n" + c.body);
    const auto output = (tmp.path() / "out.mp4").string();
    // The rows share one output path. Data left by an earlier row could pass for the new
    // recorder's first data.
    std::filesystem::remove(output);
    // This limit also appears in the message: 5s gives "in 5 s".
    auto child = spawn_and_verify_alive({recorder.string(), {output}}, output, 5s);
    if (!c.failure) {
      ASSERT_TRUE(child) << child.error().message;
      // A start that succeeded hands over a process that is still running.
      EXPECT_FALSE(child->try_wait().value());
      continue;
    }
    ASSERT_FALSE(child) << c.body;
    EXPECT_EQ(child.error().stage, *c.failure);
    EXPECT_EQ(child.error().message, c.message);
  }
}

// A cancel while a stop has the recording: it is being saved, so the cancel
// says so and deletes nothing; the stop goes on.
TEST_F(RecorderLifecycle, ACancelDuringAStopLeavesTheStopToFinish) {
  const auto stopping = tools.path() / "stopping";
  // On SIGINT the script first creates `stopping` and then waits for `go()`. That holds the stop
  // open for as long as the test needs, with no guess at timing.
  fake("for a; do out=$a; done\necho x > \"$out\"\n"
       "trap 'echo > \"" + stopping.string() + "\"; while [ ! -e \"" + go().string() + "\" ]; do sleep 0.05; done; exit 0' INT\n"
       "while :; do sleep 0.1; done");
  ASSERT_TRUE(start_recording(app, "screen", false, std::nullopt));
  const auto output = app.shared().recording.snapshot().output_path.value();
  std::optional<std::expected<std::string, RecordingError>> stopped;
  std::thread stopper([&] { stopped = stop_recording(app); });
  // Once this file exists, the signal has arrived, so the stop already has the recording when the
  // cancel is sent.
  ASSERT_TRUE(app.pump_until([&] { return std::filesystem::exists(stopping); }));
  const auto cancelled = cancel_recording(app);
  // An unexpected success is turned into text too, so a failing check prints what was answered.
  EXPECT_EQ(cancelled ? "answered ok" : cancelled.error().to_string(), "The recording is already being saved");
  std::ofstream(go()) << "";
  stopper.join();
  // The account is looked at after the recorder has ended, so the stop completes its first half
  // and keeps the file even without a connection.
  EXPECT_EQ(stopped->error(), RecordingError::not_connected());
  EXPECT_TRUE(std::filesystem::exists(output));
}

TEST_F(RecorderLifecycle, StopKillsAStalledRecorderButWaitsForOneStillWriting) {
  StopWaits waits;
  // A short limit keeps the test quick. It counts from the last growth of the file, not from the
  // start of the stop.
  waits.finish.stall_limit = 1s;
  // Ignores SIGINT and writes nothing more: killed after the stall limit.
  fake("for a; do out=$a; done\necho x > \"$out\"\ntrap '' INT\nwhile :; do sleep 0.1; done");
  ASSERT_TRUE(start_recording(app, "screen", false, std::nullopt));
  const auto output = app.shared().recording.lock()->output_path.value();
  auto began = Clock::now();
  auto stopped = stop_recording(app, waits);
  // One second without growth, plus time for the kill, must stay below this bound.
  EXPECT_LT(Clock::now() - began, 1800ms);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), RecordingError::not_connected());
  // Not connected: the file stays and is offered as a left-over.
  const auto orphans = list_recording_orphans(app);
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].path, output);

  // Finishing its file for 2.5 s after SIGINT: waited for, not killed.
  fake("for a; do out=$a; done\necho x > \"$out\"\n"
       "trap 'n=0; while [ $n -lt 25 ]; do echo y >> \"$out\"; sleep 0.1; n=$((n+1)); done; echo done >> \"$out\"; exit 0' INT\n"
       "while :; do sleep 0.1; done");
  // A left-over file from the recording before does not stand in the way of a new start.
  ASSERT_TRUE(start_recording(app, "screen", false, std::nullopt));
  const auto second = app.shared().recording.lock()->output_path.value();
  began = Clock::now();
  stopped = stop_recording(app, waits);
  // The trap writes 25 times at 0.1 s, about 2.5 s in all. That is beyond the limit of 1 s, but
  // each write begins the limit anew, so the recorder is not killed.
  EXPECT_GE(Clock::now() - began, 2400ms);
  // "done" is the script's last write, so the recorder came to its own end.
  EXPECT_NE(read_text(second).find("done"), std::string::npos);
  // Nothing is recording now, yet the answer is still the missing connection: that check comes
  // before the one for an active recording. With the account connected below, the other error
  // shows.
  EXPECT_EQ(stop_recording(app, waits).error(), RecordingError::not_connected());
  {
    auto account = app.shared().app.lock();
    account->connected = true;
    account->api_key = "key";
  }
  EXPECT_EQ(to_command_error(stop_recording(app, waits).error()), R"({"message":"No active recording","stage":null})");
}

// A recorder that left no data: the stop names what it said went wrong, and
// what to check here; without a word from it, it had nothing to write yet.
TEST_F(RecorderLifecycle, NoDataTellsTheRecordersOwnErrorOrThatItWasTooShort) {
  // Without a connection the stop would answer `not_connected` and the messages about the file
  // would not be reached.
  connect();
  struct Case {
    std::string on_int;
    RecordingStage stage;
    std::string message;
  };
  const std::string hint = "Check that ffmpeg can reach the X display and, for audio, the PulseAudio microphone.";
  // Both recorders empty their output when stopped, and what they said decides the answer. With an
  // error text the stop reports it under `FileMissing`, passing over the blank first line; without
  // one the recording counts as too short, under `EmptyFile`.
  for (const auto& c : std::vector<Case>{
           {"echo >&2; echo \"default: No such device\" >&2; : > \"$out\"; exit 1", RecordingStage::FileMissing,
            "Recording was cancelled or the file was not created. default: No such device. " + hint},
           {": > \"$out\"; exit 0", RecordingStage::EmptyFile, std::string(TOO_SHORT_TO_KEEP)},
       }) {
    // The "x" is there because a start needs first data to succeed; the trap then cuts the file to
    // nothing. `on_int` stands between single quotes, so its own quotes are double.
    fake("for a; do out=$a; done\necho x > \"$out\"\ntrap '" + c.on_int + "' INT\nwhile :; do sleep 0.1; done");
    ASSERT_TRUE(start_recording(app, "screen", false, std::nullopt));
    auto stopped = stop_recording(app);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().stage, c.stage);
    EXPECT_EQ(stopped.error().message, c.message);
  }
}

TEST_F(RecorderLifecycle, AFileFfprobeCannotReadIsKeptNotUploaded) {
  test_support::Sandbox sandbox;
  test_support::HttpTestServer server;
  // The server would accept an upload, so an empty request list later means that none was tried,
  // not that one was refused.
  server.route("POST", "/api/v1/capture-file", test_support::ScriptedAnswer::json(200, R"({"id":"x"})"));
  {
    auto account = app.shared().app.lock();
    account->connected = true;
    account->api_key = "key";
    account->api_base = server.base_url();
  }
  // Records garbage; every post-processing run fails, so the raw file is what
  // the real ffprobe looks at.
  fake("case \" $* \" in *\" x11grab \"*) ;; *) exit 1;; esac\n" + fake_ffmpeg("exit 0"));
  // Only the run with "x11grab" among its arguments records; the script ends with 1 for other
  // runs, so copying for playback and marking fail.
  ASSERT_TRUE(start_recording(app, "screen", false, std::nullopt));
  const auto output = app.shared().recording.lock()->output_path.value();
  auto stopped = stop_recording(app);
  ASSERT_FALSE(stopped);
  // The stage is `FileMissing` although the file exists. The user gets an error, and the file is
  // kept and offered as a left-over.
  EXPECT_EQ(stopped.error().stage, RecordingStage::FileMissing);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(std::filesystem::exists(output));
  EXPECT_EQ(list_recording_orphans(app).size(), 1u);
}

// ffmpeg's last write after SIGINT can take longer than any fixed wait:
// quitting waits while the file still changes.
TEST_F(RecorderLifecycle, QuitWaitsForALastWriteLongerThanThreeSeconds) {
  // The trap writes 45 times at 0.1 s, about 4.5 s, and the file grows all the while. "done" comes
  // last and marks a finished file.
  fake("for a; do out=$a; done\necho x > \"$out\"\n"
       "trap 'n=0; while [ $n -lt 45 ]; do echo y >> \"$out\"; sleep 0.1; n=$((n+1)); done; echo done >> \"$out\"; exit 0' INT\n"
       "while :; do sleep 0.1; done");
  ASSERT_TRUE(start_recording(app, "screen", false, std::nullopt));
  const auto output = app.shared().recording.lock()->output_path.value();
  stop_recorder_for_exit(app.shared());
  // The end of the text is compared, not just searched: a recorder killed during its last writes
  // would have no "done" after the "y" lines.
  EXPECT_TRUE(read_text(output).ends_with("y\ndone\n")) << read_text(output);
  EXPECT_EQ(list_recording_orphans(app).size(), 1u);
}

// A recorder that dies during the recording (here: its disk filled up) ends
// the recording at once; the view hears why, and the file stays a left-over.
TEST_F(RecorderLifecycle, ARecorderThatEndsByItselfIsReportedWithItsReason) {
  const auto die = tools.path() / "die";
  fake("for a; do out=$a; done\necho x > \"$out\"\n"
       "while [ ! -e \"" + die.string() + "\" ]; do sleep 0.05; done\n"
       "echo 'av_interleaved_write_frame(): No space left on device' >&2\nexit 1");
  ASSERT_TRUE(start_recording(app, "screen", false, std::nullopt));
  const auto output = app.shared().recording.lock()->output_path.value();
  // Created only after the start has succeeded, so this is a death during the recording and not an
  // early one, which the start itself would report.
  std::ofstream(die) << "";
  // No command is sent after the start: the event must come from the recorder's end alone.
  ASSERT_TRUE(app.wait_for_events("recording-state", 1));
  const auto event = app.events_named("recording-state").at(0).payload;
  EXPECT_EQ(event.at("state"), "ended");
  const std::string message = event.at("message");
  // The time depends on how fast the test runs, so the last digit is left open.
  EXPECT_TRUE(std::regex_match(message, std::regex("The disk is full: the recording stopped at 00:0[0-9] and was kept")))
      << message;
  {
    auto state = app.shared().recording.lock();
    EXPECT_FALSE(state->running || state->output_path);
  }
  const auto orphans = list_recording_orphans(app);
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].path, output);
  // A recording asked to stop is not reported as ending by itself.
  fake(fake_ffmpeg("exit 0"));
  ASSERT_TRUE(start_recording(app, "screen", false, std::nullopt));
  EXPECT_TRUE(cancel_recording(app));
  // Still the one event from before: a cancelled recording adds none.
  EXPECT_EQ(app.events_named("recording-state").size(), 1u);
}

TEST(RecorderEndMessage, NamesTheCauseTheTimeAndWhatWasKept) {
  // The inputs are given directly, so the wording can be checked without a recorder or a clock.
  struct Case {
    std::string errors;
    bool disk_full;
    int seconds;
    bool kept;
    std::string message;
  };
  // A full disk is named even without an error text. The hour is shown only when there is one:
  // 3725 s = 3600 + 120 + 5 gives 1:02:05, while 61 s gives 01:01. A text that fits no known cause
  // is quoted by its first line that is not blank, here "something odd".
  for (const auto& c : std::vector<Case>{
           {"", true, 25, true, "The disk is full: the recording stopped at 00:25 and was kept"},
           {"[x11grab @ 0x1] xcb_connection_has_error", false, 3725, true,
            "The display was lost: the recording stopped at 1:02:05 and was kept"},
           {"default: Connection terminated (pulse)", false, 61, false,
            "The sound server was lost: the recording stopped at 01:01 and nothing was kept"},
           {"\nsomething odd\nmore", false, 0, true,
            "The recorder stopped (something odd): the recording stopped at 00:00 and was kept"},
       }) {
    EXPECT_EQ(recorder_end_message(c.errors, c.disk_full, std::chrono::seconds(c.seconds), c.kept), c.message);
  }
  // The recorder's error text is enough to tell a full disk; another error does not count as one.
  EXPECT_TRUE(disk_full_for("", "write error: No space left on device"));
  EXPECT_FALSE(disk_full_for("", "Invalid argument"));
}

// While a stop waits for its recorder (holding the recording state), the
// commands of the main thread answer at once.
TEST_F(RecorderLifecycle, MainThreadCommandsAnswerWhileAStopWaits) {
  const auto stopping = tools.path() / "stopping";
  // On SIGINT the script creates `stopping` and goes on writing for about 3 s (30 times 0.1 s).
  // The steady growth keeps the stop waiting, which is the time the commands below have to answer
  // in.
  fake("for a; do out=$a; done\necho x > \"$out\"\n"
       "trap 'echo > \"" + stopping.string() + "\"; n=0; while [ $n -lt 30 ]; do echo y >> \"$out\"; sleep 0.1; n=$((n+1)); done; exit 0' INT\n"
       "while :; do sleep 0.1; done");
  ASSERT_TRUE(start_recording(app, "screen", false, std::nullopt));
  // Atomic, because the main thread reads it while the stop's thread may be writing it.
  std::atomic<bool> stopped = false;
  std::thread stop([&] {
    (void)stop_recording(app);
    stopped = true;
  });
  const auto deadline = Clock::now() + 10s;
  while (!std::filesystem::exists(stopping) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(stopping));
  // The file being stopped is not a left-over yet and must not be offered as one.
  EXPECT_TRUE(list_recording_orphans(app).empty());
  EXPECT_EQ(pause_recording(app).error(), RecordingError::no_active_recording());
  // The check that gives the others their meaning: the stop is still waiting, so the answers above
  // came during it and not after it.
  EXPECT_FALSE(stopped);
  stop.join();
}

// A recorder an earlier run left running is ended at the next start, through
// the run file: only that very process.
TEST_F(RecorderLifecycle, AStrayRecorderNamedInTheRunFileIsEndedAtStart) {
  const auto folder = platform::paths::temp_dir().value();
  const auto output = (folder / "shotharbor-recording-stray.mp4").string();
  // A left-over recorder gets SIGTERM, not the SIGINT of a normal stop, so this script traps TERM
  // and notes its end in the file.
  const auto recorder = tools.script("stray", "trap 'echo finished >> \"$1\"; exit 0' TERM\n"
                                              "while :; do echo x >> \"$1\"; sleep 0.1; done");
  auto stray = platform::ChildProcess::start({recorder.string(), {output}});
  ASSERT_TRUE(stray);
  // Its first line comes after its trap is set.
  const auto deadline = Clock::now() + 10s;
  while (read_text(output).empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const auto run_file = folder / RUN_FILE_NAME;
  // The same pid with another start time is another process: left alone.
  std::ofstream(run_file) << stray->pid() << " 1\n" << output << "\n";
  // The pid is right but the start time is not, so nothing is ended and the count is 0. Pids are
  // used again by the system, and the pid alone could hit a stranger's process. The run file goes
  // away all the same, as its entry is of no more use.
  EXPECT_EQ(end_stray_recorders(1s), 0u);
  EXPECT_FALSE(std::filesystem::exists(run_file));
  EXPECT_FALSE(stray->try_wait().value());

  // Two live at once (one ending while the next starts): both are named,
  // and both are ended.
  const auto second_output = (folder / "shotharbor-recording-second.mp4").string();
  auto second = platform::ChildProcess::start({recorder.string(), {second_output}});
  ASSERT_TRUE(second);
  while (read_text(second_output).empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // Each call adds an entry; a second one must not replace the first, or one of the two recorders
  // would run on.
  note_recorder(stray->pid(), output);
  note_recorder(second->pid(), second_output);
  ASSERT_TRUE(std::filesystem::exists(run_file));
  // The answer counts the recorders that were ended.
  EXPECT_EQ(end_stray_recorders(5s), 2u);
  // Exit code 0 comes from the trap, so both recorders ended by themselves within the limit and
  // were not killed.
  EXPECT_EQ(stray->wait().code, 0);
  EXPECT_EQ(second->wait().code, 0);
  EXPECT_TRUE(read_text(output).ends_with("finished\n"));
  EXPECT_TRUE(read_text(second_output).ends_with("finished\n"));
  EXPECT_FALSE(std::filesystem::exists(run_file));
}

TEST_F(RecorderLifecycle, QuitEndsARecorderThatIgnoresItsStop) {
  // This recorder ignores SIGINT and also keeps writing, so waiting for as long as the file grows
  // would not end. Quitting needs a limit on the whole wait too.
  fake(fake_ffmpeg(""));
  ASSERT_TRUE(start_recording(app, "screen", false, std::nullopt));
  const auto output = app.shared().recording.snapshot().output_path.value();
  // Read before quitting, so that the process can be looked for afterwards.
  const int pid = recorder_pid();
  const auto began = Clock::now();
  stop_recorder_for_exit(app.shared());
  // The limit for finishing plus room for the kill and a slow machine.
  EXPECT_LT(Clock::now() - began, EXIT_FINISH_LIMIT + 5s);
  EXPECT_NE(::kill(pid, 0), 0);
  // With the recorder gone, the next start must find no entry to act on.
  EXPECT_FALSE(std::filesystem::exists(temp_folder() / RUN_FILE_NAME));
  const auto orphans = list_recording_orphans(app);
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].path, output);
}

// Quitting ends a screenshot selection before the recorder's seconds to
// finish: here the recorder finishes only once the selection has ended.
TEST_F(RecorderLifecycle, QuitEndsASelectionBeforeTheRecorderFinishes) {
  const auto selection_ended = tools.path() / "selection-ended";
  const auto selecting = tools.path() / "selecting";
  // The selection tool marks that it runs and then waits until SIGTERM, on which it leaves
  // `selection_ended` for the recorder to see.
  tools.script("maim", "echo > \"" + selecting.string() + "\"\ntrap 'echo > \"" + selection_ended.string() +
                           "\"; exit 1' TERM\nwhile :; do sleep 0.05; done");
  // The recorder cannot finish until the selection has ended. If quitting waited for the recorder
  // first, it would be cut off at the limit and "finished" would be missing from its file.
  fake("for a; do out=$a; done\necho x > \"$out\"\n"
       "trap 'while [ ! -e \"" + selection_ended.string() + "\" ]; do sleep 0.05; done; echo finished >> \"$out\"; exit 0' INT\n"
       "while :; do sleep 0.1; done");
  ASSERT_TRUE(start_recording(app, "screen", false, std::nullopt));
  const auto output = app.shared().recording.snapshot().output_path.value();
  std::atomic<bool> captured = false;
  // The capture blocks until its selection ends, so it runs beside the main thread, which has to
  // quit meanwhile.
  std::thread capture([&] {
    (void)capture::take_still(app, platform::CaptureMode::Region);
    captured = true;
  });
  ASSERT_TRUE(app.pump_until([&] { return std::filesystem::exists(selecting); }));
  // Goes through the app's own exit hook, not `stop_recorder_for_exit` alone, because the order of
  // the hook's steps is what is tested.
  app.shared().hooks.before_exit();
  // The capture shows the window again on the way out.
  EXPECT_TRUE(app.pump_until([&] { return captured.load(); }));
  // Joined only after `captured` is set: the capture needs the main thread to finish, and a join
  // before that would block both.
  capture.join();
  EXPECT_TRUE(read_text(output).ends_with("finished\n")) << read_text(output);
}

TEST_F(RecorderLifecycle, QuitStopsTheRecorderAndKeepsItsFile) {
  // The ordinary case: the recorder obeys SIGINT, adds a last line and ends.
  fake(fake_ffmpeg("echo end >> \"$out\"; exit 0"));
  ASSERT_TRUE(start_recording(app, "screen", false, std::nullopt));
  const auto output = app.shared().recording.lock()->output_path.value();
  stop_recorder_for_exit(app.shared());
  // The last line shows that the recorder had time to finish its file; the listing below shows
  // that the file is kept and offered as a left-over.
  EXPECT_NE(read_text(output).find("end"), std::string::npos);
  EXPECT_EQ(list_recording_orphans(app).size(), 1u);
}

}  // namespace
}  // namespace shotharbor::recording
