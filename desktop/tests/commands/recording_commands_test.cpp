// The recording commands through the dispatcher, as the window calls them:
// the test's thread is the window's, and whatever a recorder or a tool is
// doing meanwhile, a command run there is back within 50 ms.

#include "commands/registry.hpp"
#include "core/dispatch/dispatcher.hpp"
#include "support/fake_app.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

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

}  // namespace
}  // namespace shotharbor
