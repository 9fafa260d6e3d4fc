// A recording's files on every way out: a recorder killed mid-write, a
// left-over no player opens, copies cut off while being written, a hung
// post-processing, a copy beside its source, and the start-up sweep.

#include "core/state.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "platform/screen_recorder.hpp"
#include "recording/blocking.hpp"
#include "recording/read_text.hpp"
#include "recording/recording_devices.hpp"
#include "recording/recording_finalize.hpp"
#include "recording/recording_recovery.hpp"
#include "recording/recording_start.hpp"
#include "recording/recording_controls.hpp"
#include "recording/recording_stop.hpp"
#include "recording/watermark.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/http_test_server.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <deque>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

namespace shotharbor::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeApp;
using test_support::HttpTestServer;
using test_support::Sandbox;
using test_support::ScopedEnv;
using test_support::ScriptedAnswer;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr const char* FFMPEG = "/usr/bin/ffmpeg";

// What the real ffprobe says of `path`: its duration in seconds and its
// stream kinds ("video,audio"); nothing when it cannot read it.
struct Probed {
  double seconds = 0;
  std::string streams;
};
std::optional<Probed> probe(const fs::path& path) {
  auto format = platform::run_process(
      {"/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path.string()}});
  auto streams = platform::run_process(
      {"/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path.string()}});
  if (!format || !format->success() || !streams || !streams->success()) return std::nullopt;
  Probed probed;
  try {
    probed.seconds = std::stod(format->stdout_data);
  } catch (...) {
    return std::nullopt;
  }
  for (char c : streams->stdout_data) probed.streams += c == '\n' ? ',' : c;
  if (!probed.streams.empty() && probed.streams.back() == ',') probed.streams.pop_back();
  return probed;
}

using test_support::eventually;

class RecordingFiles : public testing::Test {
 protected:
  RecordingFiles() {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
  }

  std::string put(const std::string& name, const std::string& bytes) const {
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return (folder / name).string();
  }
  void connect(const HttpTestServer& server) { connect(app, server); }
  static void connect(AppHandle& target, const HttpTestServer& server) {
    auto account = target.shared().app.lock();
    account->connected = true;
    account->api_key = "key";
    account->api_base = server.base_url();
  }
  // How many times the fake ffmpeg logged a run.
  long runs() const {
    const std::string log = read_text(tools.path() / "args.log");
    return std::count(log.begin(), log.end(), '\n');
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

  // An ffmpeg first on PATH whose screen recording is a real one-second
  // clip; its other runs are the real ffmpeg's unless a case of `other_runs`
  // takes them.
  void fake_recorder_of_a_clip(const std::string& other_runs = "") {
    const fs::path clip = tools.path() / "fixture.mp4";
    ASSERT_TRUE(platform::run_process({FFMPEG, {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                                "testsrc=size=160x120:rate=10:duration=1", "-pix_fmt", "yuv420p",
                                                clip.string()}})
                    ->success());
    recorder_env.emplace_back("PATH", tools.path().string() + ":/usr/bin:/bin");
    recorder_env.emplace_back("FIXTURE", clip.string());
    recorder_env.emplace_back("DISPLAY", ":42");
    tools.script("ffmpeg", "for a; do out=$a; done\n"
                           "case \" $* \" in\n"
                           "*\" x11grab \"*) cp \"$FIXTURE\" \"$out\"; trap 'exit 0' INT; while :; do sleep 0.1; done;;\n" +
                               other_runs + "esac\nexec /usr/bin/ffmpeg \"$@\"");
  }

  Sandbox sandbox;
  TempDir tmp;
  TempDir tools;
  std::deque<ScopedEnv> recorder_env;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  ScopedEnv args_log{"ARGS_LOG", (tools.path() / "args.log").string()};
  fs::path folder = tmp.path() / ("shotharbor-" + std::to_string(::getuid()));
  FakeApp app;
};

// The recorder's own output settings, with generated picture and sound in
// place of the screen and the microphone, cut off by KILL once 2 s of it are
// on disk: the remux makes a playable file of what was written.
TEST_F(RecordingFiles, AFragmentedRecordingCutByKillRemuxesToAPlayableFile) {
  const fs::path out = folder / "shotharbor-recording-k.mp4";
  std::vector<std::string> args{"-hide_banner", "-nostats", "-loglevel", "error", "-y",
                                "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
                                "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"};
  const auto output = platform::linux_form::recording_output_args(true, out.string());
  args.insert(args.end(), output.begin(), output.end());
  auto recorder = platform::ChildProcess::start({FFMPEG, args});
  ASSERT_TRUE(recorder);
  // Readable while it is being written is the point: ffprobe reads it as it grows.
  ASSERT_TRUE(eventually([&] { return probe(out).value_or(Probed{}).seconds >= 2.0; }, 30s));
  recorder->signal(SIGKILL);
  recorder->wait();

  auto remuxed = remux_recording_for_web_playback(FFMPEG, out.string());
  ASSERT_TRUE(remuxed) << remuxed.error();
  EXPECT_FALSE(fs::exists(out));
  const auto playable = probe(*remuxed);
  ASSERT_TRUE(playable);
  EXPECT_GE(playable->seconds, 1.9);
  EXPECT_EQ(playable->streams, "video,audio");
}

TEST_F(RecordingFiles, ALeftOverNoPlayerOpensIsKeptAndNeverUploaded) {
  HttpTestServer server;
  server.route("POST", "/api/v1/capture-file", ScriptedAnswer::json(200, R"({"id":"junk"})"));
  connect(server);
  // What a recorder killed before it wrote its index leaves: a header and nothing to play.
  const std::string cut("\0\0\0\x20" "ftypisom\0\0\x02\0" "isomiso2avc1mp41" "\0\0\0\x08" "free" "\0\0\0\0" "mdat", 48);
  const std::string files[] = {put("shotharbor-recording-cut.mp4", cut), put("shotharbor-audio-cut.m4a", cut)};
  for (const auto& file : files) {
    EXPECT_EQ(recover_recording_orphan(app, file).error(), "Recording file is incomplete or damaged") << file;
    EXPECT_EQ(read_text(file), cut);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(list_recording_orphans(app).size(), 2u);
  EXPECT_EQ(names().size(), 2u);
}

// A remux whose ffmpeg wrote a little and then hung: while it hangs, the
// half-written copy is not offered; after the (shortened) time without
// progress it is ended, and only the untouched recording remains.
TEST_F(RecordingFiles, AHungRemuxIsEndedAndItsPartialCopyNeverListed) {
  tools.script("ffmpeg", "for a; do out=$a; done\necho \"$@\" >> \"$ARGS_LOG\"\n"
                         "echo partial > \"$out\"\nwhile :; do sleep 0.1; done");
  const auto input = put("shotharbor-recording-h.mp4", "recording");
  PostWaits waits;
  waits.stall_limit = 1s;
  waits.poll = 50ms;
  const auto started = Clock::now();
  auto remux = std::async(std::launch::async, [&] {
    return remux_recording_for_web_playback((tools.path() / "ffmpeg").string(), input, waits);
  });
  ASSERT_TRUE(eventually([&] { return names().size() == 2; }));
  const auto during = list_recording_orphans(folder, std::nullopt);
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].path, input);
  const auto result = remux.get();
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(result.error(), "Recording could not be prepared for playback. Try again or reinstall ffmpeg.");
  // Ended after the copy: a pass that hung is not followed by a re-encode.
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(names(), std::vector<std::string>{"shotharbor-recording-h.mp4"});
}

// The stop goes on with the file it had when its remux and its watermark
// both hang: each is ended after the time without progress, and the raw
// recording is uploaded.
TEST_F(RecordingFiles, AStopWhosePostProcessingHangsUploadsTheRawRecording) {
  fake_recorder_of_a_clip("*\" copy \"*|*\" -filter_complex \"*) echo \"$@\" >> \"$ARGS_LOG\"; echo x > \"$out\";"
                          " while :; do sleep 0.1; done;;\n");
  HttpTestServer server;
  server.route("POST", "/api/v1/capture-file", ScriptedAnswer::json(200, R"({"id":"item-1"})"));
  connect(server);
  ASSERT_TRUE(start_recording(app, "screen", false, std::nullopt));
  StopWaits waits;
  waits.post.stall_limit = 1s;
  waits.post.poll = 50ms;
  const auto started = Clock::now();
  auto stopped = stop_recording(app, waits);
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_LT(Clock::now() - started, 8s);
  EXPECT_EQ(runs(), 2);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["mime_type"], "video/mp4");
  EXPECT_TRUE(names().empty());
}

// Upload failed and the queue could not take the recording either: the stop
// says that nothing retries it and that it was kept, and why (a full disk
// above all), and the recording is offered as a left-over.
TEST_F(RecordingFiles, AStopTheQueueCannotTakeSaysTheRecordingWasKept) {
  fake_recorder_of_a_clip();
  HttpTestServer server;
  server.route("POST", "/api/v1/capture-file", ScriptedAnswer::json(500, R"({"error":"down"})"));
  connect(server);
  // The queue's folder cannot be made.
  fs::create_directories(sandbox.data_dir());
  std::ofstream(sandbox.data_dir() / "offline_queue") << "";
  ASSERT_TRUE(start_recording(app, "screen", false, std::nullopt));
  auto stopped = stop_recording(app);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().stage, RecordingStage::UploadKept);
  EXPECT_NE(to_command_error(stopped.error()).find(R"("stage":"upload_kept")"), std::string::npos);
  EXPECT_NE(stopped.error().to_string().find("could not be queued for a retry"), std::string::npos)
      << stopped.error().to_string();
  EXPECT_EQ(list_recording_orphans(app).size(), 1u);

  EXPECT_EQ(not_queued("API error: down", "No space left on device (os error 28)").to_string(),
            "Upload failed: API error: down. The disk is full, so the recording could not be queued for a retry: it "
            "was kept as a left-over to recover");
  EXPECT_EQ(not_queued("API error: down", "Permission denied (os error 13)").to_string(),
            "Upload failed: API error: down. The recording could not be queued for a retry (Permission denied (os "
            "error 13)): it was kept as a left-over to recover");
}

// A stop whose work throws (here the window's event at the upload) still
// answers, so the view leaves its processing phase, and keeps the recording.
TEST_F(RecordingFiles, AStopWhoseWorkThrowsStillAnswersAndKeepsTheRecording) {
  struct ThrowingApp : FakeApp {
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
      if (event == "capture-status") throw std::runtime_error("the window is gone");
      FakeApp::emit(event, payload);
    }
  } throwing;
  fake_recorder_of_a_clip();
  HttpTestServer server;
  server.route("POST", "/api/v1/capture-file", ScriptedAnswer::json(200, R"({"id":"item-1"})"));
  connect(throwing, server);
  ASSERT_TRUE(start_recording(throwing, "screen", false, std::nullopt));
  auto stopped = stop_recording(throwing);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().stage, RecordingStage::UploadKept);
  EXPECT_NE(stopped.error().to_string().find("the window is gone"), std::string::npos) << stopped.error().to_string();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(list_recording_orphans(throwing).size(), 1u);
}

TEST_F(RecordingFiles, ACopyAndItsSourceAreOneLeftOver) {
  HttpTestServer server;
  server.route("POST", "/api/v1/capture-file", ScriptedAnswer::json(200, R"({"id":"item-2"})"));
  ScopedEnv no_ffmpeg{"PATH", "/nonexistent"};
  put("shotharbor-recording-a.mp4", "source-a-longer");
  const auto a_copy = put("shotharbor-recording-a-web.mp4", "copy-a");
  put("shotharbor-recording-b.mov", "source-b");
  put("shotharbor-recording-b-web.mp4", "copy-b");
  const auto b_marked = put("shotharbor-recording-b-web-wm.mp4", "marked-b");
  const auto c_alone = put("shotharbor-recording-c.mp4", "c");
  const auto listed = list_recording_orphans(folder, std::nullopt);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].path, b_marked);
  EXPECT_EQ(listed[1].path, a_copy);
  EXPECT_EQ(listed[2].path, c_alone);
  // Recovering the copy takes its source with it.
  connect(server);
  EXPECT_EQ(recover_recording_orphan(app, a_copy), Recovered{.item_id = "item-2"});
  EXPECT_EQ(nlohmann::json::parse(server.requests().at(0).body)["content_base64"], "Y29weS1h");
  EXPECT_EQ(names(), (std::vector<std::string>{"shotharbor-recording-b-web-wm.mp4", "shotharbor-recording-b-web.mp4",
                                               "shotharbor-recording-b.mov", "shotharbor-recording-c.mp4"}));
  // Discarding it too: the hidden source does not come back as another left-over.
  EXPECT_TRUE(discard_recording_orphan(app, b_marked));
  EXPECT_EQ(names(), std::vector<std::string>{"shotharbor-recording-c.mp4"});
}

TEST_F(RecordingFiles, StartUpRemovesPartialCopiesAndStaleScratchFilesOnly) {
  auto age = [&](const std::string& name, std::chrono::hours hours) {
    const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - hours);
    const utimbuf times{when, when};
    ASSERT_EQ(::utime((folder / name).c_str(), &times), 0);
  };
  for (const auto& [name, hours] : std::vector<std::pair<std::string, int>>{
           {"shotharbor-partial-shotharbor-recording-a-web.mp4", 0},
           {"shotharbor-0f1e.png", 30},
           {"shotharbor-watermark-0f1e.png", 30},
           {"shotharbor-stop-0f1e", 30},
           {"shotharbor-5a5a.png", 1},
           {"shotharbor-stop-5a5a", 1},
           {"shotharbor-recording-old.mp4", 300},
           {"shotharbor-audio-old.m4a", 300},
           {"other-old.png", 300},
       }) {
    put(name, "x");
    age(name, std::chrono::hours(hours));
  }
  remove_stale_temporary_files(folder);
  EXPECT_EQ(names(), (std::vector<std::string>{"other-old.png", "shotharbor-5a5a.png", "shotharbor-audio-old.m4a",
                                               "shotharbor-recording-old.mp4", "shotharbor-stop-5a5a"}));
}

TEST_F(RecordingFiles, AudioNeedsFfmpegToo) {
  // A microphone, and no ffmpeg.
  tools.script("pactl", "printf '1\\ttest_mic\\tmodule-sine-source.c\\ts16le 1ch 44100Hz\\tIDLE\\n'");
  ScopedEnv no_ffmpeg{"PATH", tools.path().string()};
  {
    auto account = app.shared().app.lock();
    account->connected = true;
    account->api_key = "key";
  }
  const auto readiness = check_recording_ready(app, "audio", true);
  EXPECT_TRUE(readiness.microphone);
  EXPECT_FALSE(readiness.ffmpeg);
  EXPECT_EQ(readiness.blockedReason, "ffmpeg_missing");
  auto started = start_recording(app, "audio", true, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(to_command_error(started.error()),
            R"({"message":"Recording failed: Audio recording requires ffmpeg. Install: sudo apt install ffmpeg","stage":"start"})");
  EXPECT_FALSE(app.shared().recording.lock()->running);
}

}  // namespace
}  // namespace shotharbor::recording
