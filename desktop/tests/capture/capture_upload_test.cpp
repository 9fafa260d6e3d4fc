// One screenshot through every ending against the scripted service, with a
// fake maim first on PATH: the capture-status messages and other events in
// order, what reached the service, what went into the offline queue, the
// notifications and the sound.

#include "capture/capture_upload.hpp"

#include "build_config.hpp"
#include "capture_world.hpp"
#include "library/offline_queue.hpp"
#include "library/reachability.hpp"
#include "support/fake_env.hpp"
#include "util/base64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace shotharbor::capture {
namespace {

using test_support::Behaviour;
using test_support::CaptureWorld;
using test_support::ScriptedAnswer;
using Log = std::vector<std::string>;

constexpr const char* UPLOAD = "/api/v1/capture-file";
// Built from the configured domain, so the expected text follows the build instead of naming a
// host here.
const std::string UPGRADE_TEXT =
    fmt::format("This version is no longer supported. Download the latest app from {}/download/desktop.",
                build::WEB_DOMAIN);

class CaptureAndUpload : public ::testing::Test {
 protected:
  // The fake tool copies the fixture to wherever the capture asks for its file, and `png` keeps
  // the same bytes, so a test can tell that the picture arrived unchanged.
  CaptureAndUpload() {
    world.fake_maim_writing(test_support::text_png_path());
    png = test_support::read_bytes(test_support::text_png_path());
  }

  // One capture with a fixed answer to "are we online", so no network probe decides the path
  // taken. The work runs on a task while the test's thread pumps the main loop; events can be
  // checked as soon as this returns.
  std::expected<void, CaptureError> capture(bool online = true, std::string_view mode = "screen") {
    CaptureOptions options;
    options.is_online = [online] { return online; };
    options.timeouts.stall = std::chrono::seconds(5);
    return world.off_main([&] { return capture_and_upload(world.app, mode, options); });
  }

  // Bodies of the requests to the upload path, in the order of the server's list. It covers the
  // whole test, so a second capture is found at index 1. A body that is not JSON throws and fails
  // the test.
  std::vector<nlohmann::json> uploads() const {
    std::vector<nlohmann::json> found;
    for (const auto& request : world.server.requests()) {
      if (request.path() == UPLOAD) found.push_back(nlohmann::json::parse(request.body));
    }
    return found;
  }

  CaptureWorld world;
  std::string png;
};

TEST_F(CaptureAndUpload, UploadedWithItsNameTitleAndEvents) {
  world.server.route("POST", UPLOAD, ScriptedAnswer::json(201, R"({"id":"item_1"})"));
  ASSERT_TRUE(capture());
  EXPECT_EQ(world.event_log(), (Log{"status Capturing...", "status Uploading...", "status Captured and saved!",
                                    "refresh-state"}));
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  const std::string name = sent[0]["filename"];
  EXPECT_TRUE(name.starts_with("desktop-capture-") && name.ends_with(".png")) << name;
  // The prefix is 16 characters and ".png" is 4, so size() - 20 is the length of what lies
  // between: for "desktop-capture-X.png", 21 characters, substr(16, 1) gives "X".
  EXPECT_EQ(sent[0]["title"], "desktop capture " + name.substr(16, name.size() - 20));
  EXPECT_EQ(sent[0]["mime_type"], "image/png");
  EXPECT_EQ(base64::decode(sent[0]["content_base64"].get<std::string>()).value(), png);
  EXPECT_FALSE(sent[0].contains("content_text"));
  EXPECT_EQ(sent[0]["is_private"], false);
  EXPECT_EQ(world.notifications(1),
            (std::vector<std::pair<std::string, std::string>>{{"Screenshot captured", "Saved to your ShotHarbor library"}}));
  EXPECT_EQ(world.sound_log("-i screen-capture\n"), "-i screen-capture\n");
  // TMPDIR points into the world's own folder, so a screenshot file left behind by the capture
  // would show up here.
  EXPECT_TRUE(world.temp_files().empty());
  EXPECT_TRUE(offline_queue::load_queue().empty());
}

TEST_F(CaptureAndUpload, QuietWhenNotificationsAndSoundAreOff) {
  // Saved before the capture starts. capturePrivate is switched on as well, to see it arrive as
  // is_private in the upload.
  world.settings([](Settings& s) {
    s.notifications = false;
    s.captureSound = false;
    s.capturePrivate = true;
  });
  world.server.route("POST", UPLOAD, ScriptedAnswer::json(201, R"({"id":"item_1"})"));
  ASSERT_TRUE(capture());
  EXPECT_EQ(world.statuses(), (Log{"Capturing...", "Uploading...", "Captured and saved!"}));
  EXPECT_EQ(uploads().at(0)["is_private"], true);
  EXPECT_TRUE(world.notifications().empty());
  EXPECT_EQ(world.sound_log(""), "");
}

// The cases share one world, so the queue and the notifications grow from case to case and are
// compared with their sizes before each capture. Events need no such offset, since each case has
// its own app.
TEST_F(CaptureAndUpload, OfflineOrFailedUploadsAreQueued) {
  struct Case {
    const char* label;
    bool online;
    // Unset where no upload should be tried; the case then scripts no route.
    std::optional<ScriptedAnswer> answer;
    Log events;
  };
  const Log queued_after_upload{"status Capturing...", "status Uploading...", "status Saved offline, will sync later",
                                "refresh-state"};
  const Case cases[] = {
      {"probe finds no network", false, std::nullopt,
       {"status Capturing...", "status Saving offline...", "status Saved offline, will sync later", "refresh-state"}},
      {"503", true, ScriptedAnswer::json(503, R"({"error":"maintenance"})"), queued_after_upload},
      {"429", true, ScriptedAnswer::json(429, "{}"), queued_after_upload},
      {"dropped connection", true, ScriptedAnswer{.behaviour = Behaviour::DropConnection}, queued_after_upload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CaptureWorld& w = world;
    // The world signed in only its own app, so this one needs the service's address, a key and the
    // connected flag set by hand.
    test_support::FakeApp app;
    app.shared().app.lock()->api_base = w.server.base_url();
    app.shared().app.lock()->api_key = "sk_test";
    app.shared().app.lock()->connected = true;
    if (c.answer) w.server.route("POST", UPLOAD, *c.answer);
    const auto before = offline_queue::load_queue().size();
    // The notification sink is set for the whole process, so notices from this case's app also
    // land in the world's list.
    const auto shown = w.notifications().size();
    CaptureOptions options;
    options.is_online = [&] { return c.online; };
    ASSERT_TRUE(test_support::run_off_main(app, [&] { return capture_and_upload(app, "region", options); }));
    std::vector<std::string> events;
    for (const auto& e : app.events()) {
      events.push_back(e.name == "capture-status" ? "status " + e.payload["message"].get<std::string>() : e.name);
    }
    EXPECT_EQ(events, c.events);
    auto queue = offline_queue::load_queue();
    // Exactly one more entry: with a queue that starts empty, the first case goes from 0 to 1 and
    // the fourth from 3 to 4.
    ASSERT_EQ(queue.size(), before + 1);
    const auto& shot = std::get<offline_queue::QueuedScreenshot>(queue.back().item_type);
    EXPECT_TRUE(shot.filename.starts_with("desktop-capture-"));
    // The queue entry names a file that must hold the full picture. It has to lie outside the
    // temporary folder, which is expected to be empty after the loop.
    EXPECT_EQ(test_support::read_bytes(shot.data_path), png);
    EXPECT_EQ(w.notifications(shown + 1).back(),
              (std::pair<std::string, std::string>{"Screenshot saved offline", "Will upload when back online"}));
  }
  EXPECT_TRUE(world.temp_files().empty());
}

// Where connections to the probe address are swallowed, a check takes its
// whole time-out and answers offline; a capture right after the program
// learned it is online uploads without asking again.
TEST_F(CaptureAndUpload, AnAnswerOfTheLastSecondsServesWithoutAnotherCheck) {
  // The probe address answers one connection, then swallows the rest: the
  // first stays in its backlog of one, never accepted. (Read once, by the
  // first check of this test's process.)
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one at bind; getsockname below reads it back for
  // the probe address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Linux still completes one connection with a backlog of 0, which is the single answer this test
  // needs.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  test_support::ScopedEnv probe("SHOTHARBOR_PROBE_ADDR", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  // This check uses up the one connection and leaves the recent online answer that the capture
  // below relies on.
  ASSERT_TRUE(offline_queue::is_online());
  // Shows that a fresh check would now say offline. The upload expected below also depends on this
  // direct form not replacing the remembered answer.
  ASSERT_FALSE(offline_queue::is_online(offline_queue::probe_address(), std::chrono::milliseconds(300)))
      << "the probe address still answers";

  world.server.route("POST", UPLOAD, ScriptedAnswer::json(201, R"({"id":"item_1"})"));
  CaptureOptions options;  // the program's own reachability
  options.timeouts.stall = std::chrono::seconds(5);
  ASSERT_TRUE(world.off_main([&] { return capture_and_upload(world.app, "screen", options); }));
  // "Uploading..." instead of "Saving offline..." is the sign that the remembered answer was used.
  EXPECT_EQ(world.statuses(), (Log{"Capturing...", "Uploading...", "Captured and saved!"}));
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_TRUE(offline_queue::load_queue().empty());
  ::close(listener);
}

// Unlike a 503 or 429, these answers are final: the capture fails, the user is told why, and
// nothing is queued for later.
TEST_F(CaptureAndUpload, RefusalsEndWithTheirUserText) {
  struct Case {
    const char* label;
    ScriptedAnswer answer;
    std::string text;
    // True for the 401 alone, which must also mark the account as needing a reconnect.
    bool reconnect;
  };
  const Case cases[] = {
      {"401", ScriptedAnswer::json(401, "{}"), "Session expired. Open Settings and reconnect your API key.", true},
      {"403", ScriptedAnswer::json(403, R"({"error":"Blocked"})"), "Request blocked: Blocked", false},
      {"426", ScriptedAnswer::json(426, "{}"), UPGRADE_TEXT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto shown = world.notifications().size();
    test_support::FakeApp app;
    app.shared().app.lock()->api_base = world.server.base_url();
    app.shared().app.lock()->api_key = "sk_test";
    app.shared().app.lock()->connected = true;
    world.server.route("POST", UPLOAD, c.answer);
    CaptureOptions options;
    options.is_online = [] { return true; };
    auto result = test_support::run_off_main(app, [&] { return capture_and_upload(app, "screen", options); });
    // An assertion that stops the test, because error() must not be called on a result that holds
    // a value.
    ASSERT_FALSE(result);
    const std::string& text = c.text;
    EXPECT_EQ(result.error(), CaptureError::upload_failed(text));
    std::vector<std::string> events;
    for (const auto& e : app.events()) {
      events.push_back(e.name == "capture-status" ? "status " + e.payload["message"].get<std::string>() : e.name);
    }
    Log expected{"status Capturing...", "status Uploading..."};
    // The state refresh comes before the final status, so a 401 gives Capturing, Uploading,
    // refresh-state and then the refusal's text.
    if (c.reconnect) expected.push_back("refresh-state");
    expected.push_back("status " + text);
    EXPECT_EQ(events, expected);
    EXPECT_EQ(app.shared().app.lock()->needs_reconnect, c.reconnect);
    EXPECT_EQ(world.notifications(shown + 1).back(), (std::pair<std::string, std::string>{"Capture not saved", text}));
  }
  // Checked once after the loop, so it covers all three refusals.
  EXPECT_TRUE(offline_queue::load_queue().empty());
  EXPECT_EQ(world.sound_log(""), "");
}

TEST_F(CaptureAndUpload, NotConnectedAfterTheCaptureKeepsNothing) {
  // Clears only the connected flag; the address and key stay set, so the flag alone must stop the
  // upload.
  world.connect(false);
  auto result = capture();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Not connected to ShotHarbor");
  // The refusal reaches the caller as an error, with no status of its own and no refresh.
  EXPECT_EQ(world.event_log(), Log{"status Capturing..."});
  EXPECT_TRUE(world.server.requests().empty());
  EXPECT_TRUE(world.temp_files().empty());
  EXPECT_TRUE(offline_queue::load_queue().empty());
}

TEST_F(CaptureAndUpload, CancelledSelectionEmitsOnlyCapturing) {
  // Replaces the fixture's working fake with one that fails as a cancelled selection does: a
  // message on stderr and exit status 1.
  world.bin.script("maim", "echo 'Selection was cancelled by keystroke or right-click.' >&2; exit 1");
  auto result = capture(true, "region");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Screen capture failed: Capture was cancelled");
  // No failure status follows, so cancelling is silent for whoever listens to the events.
  EXPECT_EQ(world.event_log(), Log{"status Capturing..."});
  EXPECT_TRUE(world.temp_files().empty());
}

TEST_F(CaptureAndUpload, AnnotationGetsThePngAndNothingIsUploadedEvenSignedOut) {
  world.connect(false);
  world.settings([](Settings& s) { s.annotateBeforeSave = true; });
  ASSERT_TRUE(capture());
  // Being signed out does not fail the capture here as it does without annotation: the picture is
  // handed over before any upload is considered.
  EXPECT_EQ(world.event_log(), (Log{"status Capturing...", "show-annotation", "refresh-state"}));
  auto shown = world.app.events_named("show-annotation");
  EXPECT_EQ(base64::decode(shown.at(0).payload["imageData"].get<std::string>()).value(), png);
  // The sound belongs to taking the picture, so it plays although nothing has been saved yet.
  EXPECT_EQ(world.sound_log("-i screen-capture\n"), "-i screen-capture\n");
  EXPECT_TRUE(world.server.requests().empty());
  EXPECT_TRUE(world.notifications().empty());
}

TEST_F(CaptureAndUpload, RecognisedTextGoesWithTheUploadOnlyWhenThereIsSome) {
  world.settings([](Settings& s) { s.ocrOnCapture = true; });
  world.server.route("POST", UPLOAD, ScriptedAnswer::json(201, R"({"id":"item_1"})"));
  ASSERT_TRUE(capture());
  // No fake tesseract is in place yet, so the words come from the real one further along PATH,
  // which must be installed.
  EXPECT_EQ(uploads().at(0)["content_text"], "Harbor lights shine\nQuarterly invoice total\nMeeting at seven");

  // A recogniser that finds only white space sends no text at all.
  world.bin.script("tesseract", "cat > /dev/null; printf '  \\n\\n'");
  // The fake reads its standard input to the end before answering, so a picture piped to it does
  // not meet a closed pipe.
  ASSERT_TRUE(capture());
  // The key must be absent, not present with an empty string.
  EXPECT_FALSE(uploads().at(1).contains("content_text"));

  // Offline, the queued screenshot keeps no text (the queue has no place for it).
  ASSERT_TRUE(capture(false));
  // One entry only: the two earlier captures were uploaded and left nothing in the queue.
  EXPECT_EQ(offline_queue::load_queue().size(), 1u);
}

}  // namespace
}  // namespace shotharbor::capture
