// The recording commands through the dispatcher, as the window calls them:
// the test's thread is the window's, and whatever a recorder or a tool is
// doing meanwhile, a command run there is back within 50 ms.

#include "cloud/library_refresh.hpp"
#include "commands/registry.hpp"
#include "core/dispatch/dispatcher.hpp"
#include "core/logging.hpp"
#include "recording/read_text.hpp"
#include "recording/recording_controller.hpp"
#include "support/fake_app.hpp"
#include "support/http_test_server.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace shotharbor {
namespace {

using namespace std::chrono_literals;
using commands::Json;
using commands::Outcome;
using test_support::ScopedEnv;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr auto WINDOW_LIMIT = 50ms;

class RecordingCommands : public testing::Test {
 protected:
  RecordingCommands() {
    commands::register_recording_commands(dispatcher);
    commands::register_permission_commands(dispatcher);
    commands::register_settings_commands(dispatcher);
  }
  ~RecordingCommands() override { (void)call("cancel_recording"); }

  // Dispatches from the window's thread; the answer arrives when pumped.
  void begin(std::string_view name, Json args, std::optional<Outcome>& outcome) {
    ASSERT_TRUE(dispatcher.dispatch(name, std::move(args), [&outcome](Outcome o) { outcome = std::move(o); }));
  }
  Outcome call(std::string_view name, Json args = Json::object()) {
    std::optional<Outcome> outcome;
    begin(name, std::move(args), outcome);
    EXPECT_TRUE(app.pump_until([&] { return outcome.has_value(); }, 30s)) << name << " did not answer";
    return outcome.value_or(std::unexpected(std::string("no answer")));
  }
  // A command of the window: it must be back, answered, within the limit.
  Outcome answered_at_once(std::string_view name) {
    std::optional<Outcome> outcome;
    const auto began = Clock::now();
    begin(name, Json::object(), outcome);
    const auto took = Clock::now() - began;
    EXPECT_LT(took, WINDOW_LIMIT) << name << " held the window for "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(outcome) << name << " did not answer on the window's thread";
    return outcome.value_or(std::unexpected(std::string("no answer")));
  }
  // Whatever `name` waits on, the window's thread is back at once and the
  // window's other commands answer meanwhile.
  void expect_window_free_during(std::string_view name, Json args, std::optional<Outcome>& outcome) {
    const auto began = Clock::now();
    begin(name, std::move(args), outcome);
    EXPECT_LT(Clock::now() - began, WINDOW_LIMIT) << name << " held the window";
    EXPECT_TRUE(answered_at_once("get_settings"));
    EXPECT_FALSE(outcome) << name << " did not wait on its slow stand-in";
  }
  void wait_for_file(const std::filesystem::path& file) {
    const auto deadline = Clock::now() + 10s;
    while (!std::filesystem::exists(file) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
  }

  test_support::Sandbox sandbox;
  TempDir tools;
  TempDir tmp;
  ScopedEnv path{"PATH", tools.path().string() + ":/usr/bin:/bin"};
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  ScopedEnv display{"DISPLAY", ":42"};
  test_support::FakeApp app;
  commands::Dispatcher dispatcher{app};
};

// pactl that answers after 2 s: the permission check, the readiness check
// and the microphone list wait for it on the runtime, not on the window.
TEST_F(RecordingCommands, ASlowSoundServerNeverHoldsTheWindow) {
  tools.script("pactl", "sleep 2; echo '1\tmic\tmodule-null-sink.c\ts16le 1ch 44100Hz\tRUNNING'");
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"check_permissions", Json::object()},
           {"check_recording_ready", {{"recordingType", "audio"}, {"includeAudio", true}}},
           {"list_audio_devices", Json::object()},
       }) {
    std::optional<Outcome> outcome;
    expect_window_free_during(name, args, outcome);
    ASSERT_TRUE(app.pump_until([&] { return outcome.has_value(); }, 30s)) << name;
    EXPECT_TRUE(*outcome) << name;
  }
}

// A recorder that takes its time to end: 1.5 s of last writes after SIGINT
// for the stop, none at all for the cancel (killed after 2 s). Meanwhile
// the window's commands, pause among them, answer at once, and the stop's
// and the cancel's own answers are what they always were.
TEST_F(RecordingCommands, AStopOrACancelNeverHoldsTheWindow) {
  const auto signalled = tools.path() / "signalled";
  for (const auto& [ending, on_int, answer] : std::vector<std::tuple<std::string, std::string, Outcome>>{
           {"stop_recording", "n=0; while [ $n -lt 15 ]; do echo y >> \"$out\"; sleep 0.1; n=$((n+1)); done; exit 0",
            std::unexpected(std::string(R"({"message":"Not connected to ShotHarbor","stage":"not_connected"})"))},
           {"cancel_recording", "", Outcome(Json(nullptr))},
       }) {
    std::filesystem::remove(signalled);
    tools.script("ffmpeg", "for a; do out=$a; done\necho x > \"$out\"\n"
                           "trap 'echo > \"" + signalled.string() + "\"; " + on_int + "' INT\n"
                           "while :; do sleep 0.1; done");
    ASSERT_EQ(call("start_recording", {{"recordingType", "screen"}, {"includeAudio", false}}), Outcome(Json(nullptr)));
    std::optional<Outcome> outcome;
    expect_window_free_during(ending, Json::object(), outcome);
    wait_for_file(signalled);
    EXPECT_EQ(answered_at_once("pause_recording"), Outcome(std::unexpected(std::string("No active recording"))));
    EXPECT_TRUE(answered_at_once("get_settings"));
    EXPECT_FALSE(outcome) << ending << " answered before its recorder ended";
    ASSERT_TRUE(app.pump_until([&] { return outcome.has_value(); }, 30s)) << ending;
    EXPECT_EQ(*outcome, answer) << ending;
  }
}

// An answer that throws on the recording owner's strand is recorded as a
// panic; the program and the owner go on.
TEST_F(RecordingCommands, AnAnswerThatThrowsOnTheOwnersStrandEndsNothing) {
  std::filesystem::create_directories(std::filesystem::path(logging::LOG_DIR));
  recording::RecordingController::of(app).cancel([](auto) { throw std::runtime_error("answer failed"); });
  tools.script("ffmpeg", "for a; do out=$a; done\necho x > \"$out\"\ntrap 'exit 0' INT\nwhile :; do sleep 0.1; done");
  EXPECT_EQ(call("start_recording", {{"recordingType", "screen"}, {"includeAudio", false}}), Outcome(Json(nullptr)));
  EXPECT_EQ(call("cancel_recording"), Outcome(Json(nullptr)));
}

// Pause and resume are taken in order with the stop by the recording's
// owner: however many came first, the stop reaches the recorder at once.
TEST_F(RecordingCommands, PausesNeverHoldUpTheStop) {
  const auto signalled = tools.path() / "signalled";
  tools.script("ffmpeg", "for a; do out=$a; done\necho x > \"$out\"\n"
                         "trap 'echo > \"" + signalled.string() + "\"; exit 0' INT\n"
                         "while :; do sleep 0.1; done");
  ASSERT_EQ(call("start_recording", {{"recordingType", "screen"}, {"includeAudio", false}}), Outcome(Json(nullptr)));
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(answered_at_once("pause_recording"));
    EXPECT_TRUE(answered_at_once("resume_recording"));
  }
  std::optional<Outcome> outcome;
  begin("stop_recording", Json::object(), outcome);
  wait_for_file(signalled);
  ASSERT_TRUE(app.pump_until([&] { return outcome.has_value(); }, 30s));
}

// Eight saves, the figures and the library's refresh all hang at the
// service, holding every thread that may wait for it. The stop still ends
// the recorder at once; its upload waits for the service, is answered once
// the service answers again, and holds what was recorded up to the stop.
TEST_F(RecordingCommands, StopEndsTheRecorderWhileSavesHangAtTheService) {
  test_support::HttpTestServer service;
  auto held = [](std::string body) {
    auto answer = test_support::ScriptedAnswer::json(200, std::move(body));
    answer.held = true;
    return answer;
  };
  service.route("POST", "/api/v1/items", held(R"({"id":"saved"})"));
  service.route("GET", "/api/v1/items", held("[]"));
  service.route("GET", "/api/v1/stats", held("{}"));
  service.route("POST", "/api/v1/capture-file", test_support::ScriptedAnswer::json(200, R"({"id":"recording-1"})"));
  {
    auto account = app.shared().app.lock();
    account->connected = true;
    account->api_key = "key";
    account->api_base = service.base_url();
    account->tier = "vault";
  }
  commands::register_library_commands(dispatcher);
  // Records numbered frames until SIGINT; its post-processing fails, so the
  // raw file is what goes up.
  const auto ended = tools.path() / "ended";
  tools.script("ffmpeg", "case \" $* \" in *\" x11grab \"*) ;; *) exit 1;; esac\n"
                         "for a; do out=$a; done\n"
                         "trap 'echo > \"" + ended.string() + "\"; exit 0' INT\n"
                         "n=0; while :; do n=$((n+1)); echo \"frame $n\" >> \"$out\"; sleep 0.05; done");
  tools.script("ffprobe", "exit 0");
  ASSERT_EQ(call("start_recording", {{"recordingType", "screen"}, {"includeAudio", false}}), Outcome(Json(nullptr)));
  const std::string output = app.shared().recording.snapshot().output_path.value();

  std::vector<std::optional<Outcome>> saves(8);
  for (auto& save : saves) begin("save_text", {{"content", "note"}, {"title", "t"}}, save);
  std::optional<Outcome> figures;
  begin("get_library_stats", Json::object(), figures);
  library_refresh::after_save(app);
  ASSERT_TRUE(service.wait_for_requests(2));

  std::optional<Outcome> stopped;
  begin("stop_recording", Json::object(), stopped);
  wait_for_file(ended);
  const std::string recorded = recording::read_text(output);
  ASSERT_FALSE(recorded.empty());

  service.release_held();
  ASSERT_TRUE(app.pump_until([&] { return stopped.has_value(); }, 60s)) << "the stop was never answered";
  EXPECT_EQ(*stopped, Outcome(Json(R"({"itemId":"recording-1"})")));
  std::string uploaded;
  for (const auto& request : service.requests()) {
    if (request.path() != "/api/v1/capture-file") continue;
    uploaded = base64::decode(Json::parse(request.body).at("content_base64").get<std::string>()).value();
  }
  // Nothing after the stop: the recorder had ended, and its file is whole.
  EXPECT_EQ(uploaded, recorded);
  EXPECT_TRUE(app.pump_until([&] {
    return figures.has_value() && std::ranges::all_of(saves, [](const auto& save) { return save.has_value(); });
  }, 60s));
}

}  // namespace
}  // namespace shotharbor
