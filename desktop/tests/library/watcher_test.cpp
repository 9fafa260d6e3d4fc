// The folder watcher: what one poll reports over real folders, and the running
// watcher thread uploading to a scripted service on 127.0.0.1.

#include "library/watcher.hpp"

#include "core/config.hpp"
#include "core/run_flags.hpp"
#include "library/file_ingest.hpp"
#include "platform/notifications.hpp"
#include "support/fake_app.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace shotharbor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeApp;
using test_support::HttpTestServer;
using test_support::ReceivedRequest;
using test_support::ScopedEnv;
using test_support::ScriptedAnswer;
using test_support::TempDir;

constexpr const char* CAPTURE_FILE = "/api/v1/capture-file";

// The temporary stream closes at the end of the statement, so the full size is on disk before the
// next poll. An existing file is replaced.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::set<std::string> names(const std::vector<fs::path>& paths) {
  std::set<std::string> out;
  for (const auto& path : paths) out.insert(path.filename().string());
  return out;
}

// EVP_DecodeBlock turns every four characters into three bytes and counts padding as zero bytes,
// so those are cut off afterwards. "YWI=" decodes to a length of 3, and one "=" leaves the two
// bytes "ab".
std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  // The marker cannot match the expected content, so bad input fails the comparison instead of
  // reading as an empty file.
  if (length < 0) return "<not base64>";
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

// ---------------------------------------------------------------- expand_path

TEST(WatcherExpandPath, OnlyATildeSlashPrefixIsTheHomeFolder) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  // A bare "~" and another user's "~user" stay as written. For "~/" the expected path keeps its
  // trailing separator, which counts when paths are compared.
  struct Case {
    std::string text;
    fs::path expected;
  } cases[] = {
      {"~/Screenshots", home.path() / "Screenshots"},
      {"~/", home.path() / ""},
      {"~", "~"},
      {"~user/x", "~user/x"},
      {"/srv/drop", "/srv/drop"},
      {"relative/dir", "relative/dir"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(watcher::expand_path(c.text), c.expected) << c.text;
}

// ---------------------------------------------------------------- one poll

TEST(WatcherPoll, PresentFilesAreBaselineAndNewFilesWaitUntilTheyHoldStill) {
  TempDir dir;
  write_file(dir.path() / "old.png", "old");
  // The baseline is taken on construction, not at the first poll, so the order of this line and
  // the writes decides which files are new.
  watcher::FolderPoller poller({dir.path().string()});

  EXPECT_TRUE(poller.poll().empty());
  write_file(dir.path() / "new.png", "part");
  EXPECT_TRUE(poller.poll().empty()) << "first sight only records size and time";
  // The size goes from 4 to 14 bytes, which differs from what the last poll recorded, so the wait
  // starts over.
  write_file(dir.path() / "new.png", "partly written");
  EXPECT_TRUE(poller.poll().empty()) << "it grew, so it is still being written";
  EXPECT_EQ(names(poller.poll()), std::set<std::string>{"new.png"});
  EXPECT_TRUE(poller.poll().empty()) << "reported once";

  // Deleted and written again under the same name: already done with.
  fs::remove(dir.path() / "new.png");
  // This poll sees the folder without the file. The name has to stay known all the same, or the
  // rewritten file would be reported again.
  EXPECT_TRUE(poller.poll().empty());
  write_file(dir.path() / "new.png", "again");
  EXPECT_TRUE(poller.poll().empty());
  EXPECT_TRUE(poller.poll().empty());

  // A seen file renamed is a new file.
  fs::rename(dir.path() / "old.png", dir.path() / "renamed.png");
  EXPECT_TRUE(poller.poll().empty());
  EXPECT_EQ(names(poller.poll()), std::set<std::string>{"renamed.png"});
}

TEST(WatcherPoll, AFolderThatChangesBetweenPassesReportsExactlyItsNewFiles) {
  // A steady pass compares names with the last pass's listing; removals and
  // arrivals anywhere in a long folder move that listing about.
  TempDir dir;
  for (int i = 0; i < 300; ++i) write_file(dir.path() / ("old-" + std::to_string(i) + ".png"), "old");
  watcher::FolderPoller poller({dir.path().string()});
  EXPECT_TRUE(poller.poll().empty());

  std::set<std::string> arrived;
  for (int round = 0; round < 5; ++round) {
    // Round 0 removes 0, 7, 14 and so on, round 1 removes 1, 8, 15. After five rounds the numbers
    // with remainder 5 or 6 are left, which is why old-6.png can still be renamed below.
    for (int i = round; i < 300; i += 7) fs::remove(dir.path() / ("old-" + std::to_string(i) + ".png"));
    for (int i = 0; i < 20; ++i) {
      const std::string name = "new-" + std::to_string(round) + "-" + std::to_string(i) + ".png";
      write_file(dir.path() / name, "new");
      arrived.insert(name);
    }
    EXPECT_TRUE(poller.poll().empty()) << "round " << round << ": first sight only";
    const auto ready = names(poller.poll());
    std::set<std::string> expected;
    // Only this round's twenty names are expected, so a file reported again from an earlier round
    // fails the comparison.
    for (int i = 0; i < 20; ++i) expected.insert("new-" + std::to_string(round) + "-" + std::to_string(i) + ".png");
    EXPECT_EQ(ready, expected) << "round " << round;
  }
  EXPECT_TRUE(poller.poll().empty());
  // A renamed old file is new; an unchanged folder reports nothing.
  fs::rename(dir.path() / "old-6.png", dir.path() / "moved.png");
  EXPECT_TRUE(poller.poll().empty());
  EXPECT_EQ(names(poller.poll()), std::set<std::string>{"moved.png"});
  EXPECT_TRUE(poller.poll().empty());
}

// Covers files with a type that is not listed, a name that is only an extension, and things that
// are not regular files. Case does not matter for the type: Report.PDF is reported.
TEST(WatcherPoll, OnlyRegularFilesOfListedTypesAreReported) {
  TempDir dir;
  TempDir elsewhere;
  watcher::FolderPoller poller({dir.path().string()});
  write_file(dir.path() / "Photo.HEIC", "heic");
  write_file(dir.path() / ".png", "hidden");
  write_file(dir.path() / "Report.PDF", "pdf");
  fs::create_directory(dir.path() / "shots.png");
  // A pipe with a listed extension. Opening one for reading waits until a writer appears, so the
  // watcher must judge it by its kind and not by its name.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.png").c_str(), 0600), 0);
  write_file(dir.path() / "target.jpg", "jpg");
  // This link leads to a regular file and is reported under its own name, next to its target. The
  // one below leads nowhere and is not.
  fs::create_symlink(dir.path() / "target.jpg", dir.path() / "link.jpg");
  fs::create_symlink(elsewhere.path() / "missing.png", dir.path() / "dangling.png");

  EXPECT_TRUE(poller.poll().empty());
  EXPECT_EQ(names(poller.poll()), (std::set<std::string>{"Report.PDF", "target.jpg", "link.jpg"}));
  // The others were marked seen: becoming a file later changes nothing.
  write_file(elsewhere.path() / "missing.png", "now here");
  EXPECT_TRUE(poller.poll().empty());
  EXPECT_TRUE(poller.poll().empty());
  // Five ignored names and three reported ones: all eight are remembered, so none is looked at
  // afresh in a later poll.
  EXPECT_EQ(poller.seen_count(), 8u);
}

TEST(WatcherPoll, OneFolderNamedTwiceReportsItsFilesOnce) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  fs::create_directory(home.path() / "Screenshots");
  // Four spellings of one folder: the home shortcut twice, a trailing separator and a "." in the
  // middle. If any counted as a folder of its own, the file would be reported more than once.
  watcher::FolderPoller poller({"~/Screenshots", "~/Screenshots", (home.path() / "Screenshots/").string(),
                                (home.path() / "." / "Screenshots").string()});
  write_file(home.path() / "Screenshots" / "a.png", "png");
  EXPECT_TRUE(poller.poll().empty());
  const auto ready = poller.poll();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].filename(), "a.png");
}

TEST(WatcherPoll, AFolderCreatedLaterHasAllItsFilesTreatedAsNew) {
  TempDir dir;
  const fs::path later = dir.path() / "later";
  // The folder does not exist yet, so there is no baseline for it. Polling it is no error, and
  // whatever it holds once it appears counts as new.
  watcher::FolderPoller poller({later.string(), ""});
  EXPECT_TRUE(poller.poll().empty());
  fs::create_directory(later);
  write_file(later / "one.png", "1");
  write_file(later / "two.txt", "2");
  EXPECT_TRUE(poller.poll().empty());
  EXPECT_EQ(names(poller.poll()), (std::set<std::string>{"one.png", "two.txt"}));
}

// ---------------------------------------------------------------- the running watcher

struct Notifications {
  // The sink holds a pointer to this object, so the destructor has to remove it before the object
  // is gone. The mutex is there because uploads run beside the test's thread.
  Notifications() {
    platform::set_notification_sink([this](std::string_view title, std::string_view body) {
      std::lock_guard lock(mutex);
      shown.push_back(std::string(title) + " / " + std::string(body));
    });
  }
  ~Notifications() { platform::set_notification_sink({}); }
  std::vector<std::string> list() {
    std::lock_guard lock(mutex);
    return shown;
  }
  std::mutex mutex;
  std::vector<std::string> shown;
};

class Watcher : public ::testing::Test {
 protected:
  // The app is connected before any watcher starts. The state stays locked until the constructor
  // returns.
  Watcher() {
    server.route("POST", CAPTURE_FILE, ScriptedAnswer::json(200, R"({"id":"item_1"})"));
    auto state = app.shared().app.lock();
    state->api_base = server.base_url();
    state->api_key = "sk_test";
    state->connected = true;
  }
  // This body runs before the members are destroyed, so the watcher thread has ended while the
  // app, server and folder it uses still exist.
  ~Watcher() override { watcher::stop(); }

  // The files sent: each upload is followed by a read of the library's figures.
  std::vector<ReceivedRequest> uploads() const {
    std::vector<ReceivedRequest> sent;
    for (auto& request : server.requests()) {
      if (request.method == "POST") sent.push_back(std::move(request));
    }
    return sent;
  }

  // Gives the upload events as "filename:status", in the order they were raised.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& event : app.events_named(watcher::UPLOAD_EVENT)) {
      out.push_back(event.payload["filename"].get<std::string>() + ":" + event.payload["status"].get<std::string>());
    }
    return out;
  }

  TempDir folder;
  Notifications notifications;
  HttpTestServer server;
  FakeApp app;
};

TEST_F(Watcher, AFileWrittenSlowlyIsUploadedOnceAndWhole) {
  write_file(folder.path() / "before.png", "present at start");
  // No interval is given, so this runs at the watcher's normal pace. before.png is already there
  // and must never go up.
  watcher::restart(app, {folder.path().string()});
  EXPECT_TRUE(WATCHER_ACTIVE.load());

  // Written a piece at a time over about five seconds: longer than two polls.
  std::string written;
  {
    std::ofstream out(folder.path() / "slow.png", std::ios::binary);
    for (int piece = 0; piece < 10; ++piece) {
      // Each piece has its own letter and length, from 4096 to 4105 bytes, so a lost, repeated or
      // misplaced piece changes the content compared below.
      const std::string chunk(4096 + piece, static_cast<char>('a' + piece));
      // Flushing makes the growth visible to the polls. Left in the stream's buffer, it could look
      // like a file that holds still.
      out << chunk << std::flush;
      written += chunk;
      std::this_thread::sleep_for(500ms);
    }
  }
  // Two events make one upload: "uploading" and then its result.
  ASSERT_TRUE(app.wait_for_events(watcher::UPLOAD_EVENT, 2, 20s));
  // A few more polls: nothing else goes up.
  std::this_thread::sleep_for(4500ms);

  const auto requests = uploads();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["filename"], "slow.png");
  EXPECT_EQ(body["mime_type"], "image/png");
  // The whole content is compared, since an upload begun too early would carry only the first
  // pieces.
  EXPECT_EQ(base64_decode(body["content_base64"].get<std::string>()), written);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk_test");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"slow.png:uploading", "slow.png:complete"}));
  EXPECT_EQ(notifications.list(), std::vector<std::string>{"File captured / slow.png saved to ShotHarbor"});
}

TEST_F(Watcher, ARestartLeavesOneWatcherAndStopEndsIt) {
  // Each restart has to end the watcher before it. Three running side by side would each report
  // the file and upload it.
  for (int i = 0; i < 3; ++i) watcher::restart(app, {folder.path().string()}, 100ms);
  EXPECT_EQ(watcher::running_count(), 1u);
  write_file(folder.path() / "shot.png", "png bytes");
  ASSERT_TRUE(app.wait_for_events(watcher::UPLOAD_EVENT, 2, 10s));
  // About six more polls at this interval, enough for a leftover watcher to show itself through a
  // second upload.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(uploads().size(), 1u);

  watcher::stop();
  // Checked without waiting: stop returns only when no watcher is counted as running any more.
  EXPECT_EQ(watcher::running_count(), 0u);
  EXPECT_FALSE(WATCHER_ACTIVE.load());
  write_file(folder.path() / "after-stop.png", "png");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(Watcher, EverySettingsApplicationRestartsItWhileOnAndStopsItWhenOff) {
  TempDir data;
  // Settings are saved under this temporary folder, so the user's own are left alone.
  ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
  Settings settings;
  settings.watchFolders = true;
  settings.watchFolderPaths = {folder.path().string()};
  // Has to come before the effects are applied: that call is given only the app, so the settings
  // reach it through the saved file.
  ASSERT_TRUE(config::save_settings(settings));
  write_file(folder.path() / "before.png", "png");
  config::apply_settings_effects(app);
  // Written between two applications: the second takes a fresh baseline.
  write_file(folder.path() / "between.png", "png");
  config::apply_settings_effects(app);
  EXPECT_EQ(watcher::running_count(), 1u);
  EXPECT_TRUE(WATCHER_ACTIVE.load());
  // Longer than two polls at the normal pace, so a file wrongly taken as new would have been sent
  // by now.
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(server.requests().empty());

  settings.watchFolders = false;
  ASSERT_TRUE(config::save_settings(settings));
  config::apply_settings_effects(app);
  EXPECT_EQ(watcher::running_count(), 0u);
  EXPECT_FALSE(WATCHER_ACTIVE.load());
}

TEST_F(Watcher, AFailedUploadReportsTheErrorAndShowsNothing) {
  // Takes the place of the success answer set up by the fixture.
  server.route("POST", CAPTURE_FILE, ScriptedAnswer::json(500, R"({"error":"disk full"})"));
  watcher::restart(app, {folder.path().string()}, 100ms);
  write_file(folder.path() / "notes.txt", "text");
  ASSERT_TRUE(app.wait_for_events(watcher::UPLOAD_EVENT, 2, 10s));
  const auto events = app.events_named(watcher::UPLOAD_EVENT);
  // Comparing the text also fixes the order of the fields and shows that no error field is sent
  // while the upload is still running.
  EXPECT_EQ(events[0].payload.dump(), R"({"filename":"notes.txt","status":"uploading"})");
  EXPECT_EQ(events[1].payload["status"], "error");
  EXPECT_EQ(events[1].payload["error"], "API error: disk full");
  EXPECT_TRUE(notifications.list().empty());
}

TEST_F(Watcher, SignedOutNewFilesAreSeenAndNeverUploaded) {
  app.shared().app.lock()->connected = false;
  watcher::restart(app, {folder.path().string()}, 100ms);
  write_file(folder.path() / "shot.png", "png");
  // Many polls and the task's run, signed out.
  std::this_thread::sleep_for(1500ms);
  // Signing in again must not bring the file back: it was marked seen while signed out, and the
  // polls that follow pass over it.
  app.shared().app.lock()->connected = true;
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Watcher, AFileOverTheDropLimitIsRefusedWithTheSameMessage) {
  // Sparse: as large as any file to the watcher, nothing on the disk.
  const fs::path big = folder.path() / "huge.mov";
  write_file(big, "");
  // One byte over the limit. Extending an empty file leaves a hole, so no disk space is used for
  // the content.
  fs::resize_file(big, file_ingest::MAX_FILE_BYTES + 1);
  // Called directly, without a watcher thread, so its events and notifications can be checked as
  // soon as it returns.
  watcher::handle_new_file(app, big);
  EXPECT_TRUE(server.requests().empty());
  const auto events = app.events_named(watcher::UPLOAD_EVENT);
  // The size is checked before anything is announced, so the error stands alone with no
  // "uploading" event before it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.dump(),
            R"({"filename":"huge.mov","status":"error","error":"huge.mov exceeds the 50 MB limit. Try a smaller file."})");
  EXPECT_EQ(notifications.list(),
            std::vector<std::string>{"File too large / huge.mov exceeds the 50 MB limit. Try a smaller file."});

  // Exactly the limit is uploaded, as a drop of it would be.
  const fs::path limit = folder.path() / "limit.mov";
  write_file(limit, "");
  // The limit itself is still allowed; only a larger file is refused.
  fs::resize_file(limit, file_ingest::MAX_FILE_BYTES);
  watcher::handle_new_file(app, limit);
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(Watcher, AnUnreadableFileIsReportedOnStandardErrorOnly) {
  const fs::path gone = folder.path() / "gone.png";
  // From here until the text is fetched below, standard error is collected instead of printed.
  testing::internal::CaptureStderr();
  // The file was never created, as if it had been deleted between the poll and the upload. The
  // user is shown nothing, since there is no file left to act on.
  watcher::handle_new_file(app, gone);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to read file: No such file or directory (os error 2)\n");
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace shotharbor
