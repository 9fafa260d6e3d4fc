// The capture commands through the dispatcher, with a fake maim first on
// PATH and the scripted service.

#include "build_config.hpp"
#include "capture/capture_world.hpp"
#include "core/dispatch/dispatcher.hpp"
#include "commands/registry.hpp"
#include "library/offline_queue.hpp"
#include "util/base64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace shotharbor {
namespace {

using namespace std::chrono_literals;
using commands::Json;
using commands::Outcome;
using test_support::Behaviour;
using test_support::CaptureWorld;
using test_support::ScriptedAnswer;

// Commands are dispatched by name, as the window would send them, against a CaptureWorld whose
// settings, connection, scripts and service answers a test changes between calls. Each answer
// comes back through a callback while the app is pumped. Tests then judge it by the returned
// Outcome and by its traces: the arguments maim was given, the requests the service saw, the
// events sent and the offline queue.
class CaptureCommands : public ::testing::Test {
 protected:
  // By default maim succeeds and yields the text image; a test that needs a failing capture
  // scripts maim again.
  CaptureCommands() {
    commands::register_capture_commands(dispatcher);
    commands::register_account_commands(dispatcher);
    world.fake_maim_writing(test_support::text_png_path());
  }

  // Dispatches one command and pumps the app until its callback has filled outcome, which turns an
  // asynchronous answer into a return value. A function that returns a value cannot use ASSERT, so
  // a command that never answers is recorded as a failure and the caller still gets the error "no
  // answer".
  Outcome call(std::string_view name, Json args = Json::object()) {
    std::optional<Outcome> outcome;
    EXPECT_TRUE(dispatcher.dispatch(name, std::move(args), [&](Outcome o) { outcome = std::move(o); }));
    EXPECT_TRUE(world.app.pump_until([&] { return outcome.has_value(); }, 60s)) << name << " did not answer";
    return outcome.value_or(std::unexpected(std::string("no answer")));
  }

  // Must stay above the dispatcher, which is built from world.app and has to be destroyed before
  // it.
  CaptureWorld world;
  commands::Dispatcher dispatcher{world.app};
  std::string png = test_support::read_bytes(test_support::text_png_path());
};

// The refusal has to come before the capture tool is started: maim.args, which the fake leaves
// behind when it runs, must not exist.
TEST_F(CaptureCommands, ForcedUpgradeCapturesNothing) {
  world.app.shared().app.lock()->force_upgrade = true;
  auto outcome = call("capture_screenshot", {{"captureType", "screen"}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), fmt::format("This version is no longer supported. Download the latest app from "
                                        "{}/download/desktop.",
                                        build::WEB_DOMAIN));
  EXPECT_FALSE(std::filesystem::exists(world.bin.path() / "maim.args"));
  EXPECT_TRUE(world.app.events().empty());
}

// The connection is never restored in this test, so the later answers also show the order of the
// checks: a failed capture is reported before the missing account is noticed.
TEST_F(CaptureCommands, CaptureErrorsAreTheirTextForm) {
  world.connect(false);
  EXPECT_EQ(call("capture_screenshot", {{"captureType", "region"}}),
            Outcome(std::unexpected(std::string("Not connected to ShotHarbor"))));
  // The tool's own wording is not passed on. This message on stderr with exit status 1 is told to
  // the user as "Capture was cancelled".
  world.bin.script("maim", "echo 'Selection was cancelled by keystroke or right-click.' >&2; exit 1");
  EXPECT_EQ(call("capture_screenshot", {{"captureType", "region"}}),
            Outcome(std::unexpected(std::string("Screen capture failed: Capture was cancelled"))));
  // capture_then_ask fails the same way and asks nothing.
  EXPECT_EQ(call("capture_then_ask"),
            Outcome(std::unexpected(std::string("Screen capture failed: Capture was cancelled"))));
  EXPECT_TRUE(world.app.events_named("show-quick-ask").empty());
}

TEST_F(CaptureCommands, CaptureThenAskAsksAfterTheScreenshotIsKept) {
  world.settings([](Settings& s) { s.annotateBeforeSave = true; });
  EXPECT_EQ(call("capture_then_ask"), Outcome(Json(nullptr)));
  const auto args = test_support::read_bytes(world.bin.path() / "maim.args");
  // maim's -s lets the user select a region and -u hides the cursor, so this command captures a
  // region without being told a capture type.
  EXPECT_TRUE(args.starts_with("-s -u ")) << args;
  const auto events = world.event_log();
  ASSERT_FALSE(events.empty());
  // Only the last event is pinned. Asking must follow whatever the capture itself announces.
  EXPECT_EQ(events.back(), "show-quick-ask");
}

// Covers the upload from refusal to success, then a dropped connection and a missing account. The
// steps share one server, so their order matters to the request checks.
TEST_F(CaptureCommands, AnnotatedUploadDecodesStrictlyAndUploadsPrivately) {
  world.settings([](Settings& s) { s.capturePrivate = true; });
  world.server.route("POST", "/api/v1/capture-file", ScriptedAnswer::json(201, R"({"id":"i"})"));
  const std::string text = base64::encode(png);
  // Two near misses: a data URL prefix, whose colon is outside the base64 alphabet, and a text one
  // character short, whose length is no longer a multiple of four.
  for (const std::string& bad : {"data:image/png;base64," + text, text.substr(0, text.size() - 1)}) {
    auto outcome = call("upload_annotated_screenshot", {{"imageBase64", bad}});
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("Invalid")) << outcome.error();
  }
  // Refused input must not reach the service; it also makes the next upload request number 0.
  EXPECT_TRUE(world.server.requests().empty());

  EXPECT_EQ(call("upload_annotated_screenshot", {{"imageBase64", text}}), Outcome(Json(nullptr)));
  const auto body = nlohmann::json::parse(world.server.requests().at(0).body);
  EXPECT_TRUE(body["filename"].get<std::string>().starts_with("annotated-capture-"));
  EXPECT_EQ(body["is_private"], true);
  // Compares decoded bytes, so the image must arrive unchanged.
  EXPECT_EQ(base64::decode(body["content_base64"].get<std::string>()).value(), png);
  EXPECT_EQ(world.statuses(), std::vector<std::string>{"Annotated screenshot saved!"});

  // Unreachable: the failure's log rendering, and nothing queued.
  world.server.route("POST", "/api/v1/capture-file", ScriptedAnswer{.behaviour = Behaviour::DropConnection});
  auto failed = call("upload_annotated_screenshot", {{"imageBase64", text}});
  ASSERT_FALSE(failed);
  // The rest of the text comes from the transport and is left open.
  EXPECT_TRUE(failed.error().starts_with("HTTP request failed: ")) << failed.error();
  EXPECT_TRUE(offline_queue::load_queue().empty());

  // The route still drops connections, so an upload that got as far as the service would fail with
  // the HTTP text instead of this one.
  world.connect(false);
  EXPECT_EQ(call("upload_annotated_screenshot", {{"imageBase64", text}}),
            Outcome(std::unexpected(std::string("Not connected to ShotHarbor"))));
}

TEST_F(CaptureCommands, ExtractTextNeedsNoAccount) {
  world.connect(false);
  auto outcome = call("extract_text_from_screenshot", {{"imageBase64", base64::encode(png)}});
  ASSERT_TRUE(outcome) << outcome.error();
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(outcome->dump(),
            R"({"text":"Harbor lights shine\nQuarterly invoice total\nMeeting at seven","confidence":0.9})");
  // Three characters cannot be complete base64, so the decoder's own message comes back without a
  // prefix.
  auto bad = call("extract_text_from_screenshot", {{"imageBase64", "abc"}});
  EXPECT_EQ(bad, Outcome(std::unexpected(std::string("Invalid input length."))));
}

// The window asks for text recognition and goes on answering: the page's
// next command is not held up by a recogniser that hangs, and one that fails
// or is missing is told as a failure, not as an image without words.
TEST_F(CaptureCommands, TextRecognitionHoldsUpNoOtherCommandAndItsFailuresAreFailures) {
  const auto started = world.bin.path() / "started";
  const auto release = world.bin.path() / "release";
  // Hangs until released (at most ~5 s, so a blocked window ends the test).
  world.bin.script("tesseract", "cat > /dev/null; touch '" + started.string() + "'; i=0; while [ ! -e '" +
                                    release.string() + "' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; "
                                    "echo 'Found words'");
  std::optional<Outcome> recognised;
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(dispatcher.dispatch("extract_text_from_screenshot", {{"imageBase64", base64::encode(png)}},
                                  [&](Outcome o) { recognised = std::move(o); }));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 50ms) << "the window waited for the recogniser";
  // Without this wait the next command might be answered before the recogniser had even begun, and
  // would prove nothing.
  ASSERT_TRUE(world.app.pump_until([&] { return std::filesystem::exists(started); }));
  asked = std::chrono::steady_clock::now();
  auto state = call("get_app_state");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 50ms);
  ASSERT_TRUE(state) << state.error();
  // Recognition must still be pending here, or get_app_state was not answered alongside it.
  EXPECT_FALSE(recognised.has_value());
  // An empty file is enough, since the script only tests that it exists.
  std::ofstream(release).close();
  ASSERT_TRUE(world.app.pump_until([&] { return recognised.has_value(); }));
  ASSERT_TRUE(*recognised) << recognised->error();
  // echo ends its line with a newline, which must not be part of the answer.
  EXPECT_EQ((**recognised)["text"], "Found words");

  struct Case {
    const char* name;
    const char* tool;  // the stand-in's script, or nothing for no tesseract at all
    // The whole message. What the tool wrote to stderr is preferred; when it wrote nothing, the
    // way it ended is told, so exit 3 gives "exit status 3" and kill -9 gives "ended by signal 9".
    std::string error;
  };
  const Case cases[] = {
      {"fails", "cat > /dev/null; echo 'Error in pixReadMem: Unknown format' >&2; exit 1",
       "Text recognition failed: Error in pixReadMem: Unknown format"},
      {"fails quietly", "cat > /dev/null; exit 3", "Text recognition failed: exit status 3"},
      {"killed", "cat > /dev/null; kill -9 $$", "Text recognition failed: ended by signal 9"},
      {"missing", nullptr, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that the changed PATH lasts for one case only.
    std::optional<test_support::ScopedEnv> no_tools;
    if (c.tool != nullptr) {
      world.bin.script("tesseract", c.tool);
    } else {
      // Points at a folder the test never creates, so starting tesseract fails with the system's
      // error 2.
      no_tools.emplace("PATH", world.bin.path().string() + "/none");
    }
    EXPECT_EQ(call("extract_text_from_screenshot", {{"imageBase64", base64::encode(png)}}),
              Outcome(std::unexpected(c.error)));
  }
}

}  // namespace
}  // namespace shotharbor
