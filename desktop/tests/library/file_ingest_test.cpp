/*
 * Drives file ingest from a list of paths to its visible results: HTTP requests, status events,
 * notifications, the offline queue and one line on stderr. The fixture supplies a scripted server,
 * a fake app and options whose network probe and sign-in are counters, so a test can tell which
 * branch ran. Smaller tests cover the summary text, display names and bounded reading without the
 * fixture. The last group goes through the command dispatcher, with the file dialog replaced by a
 * ready answer.
 */
#include "library/file_ingest.hpp"

#include "core/dispatch/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/config.hpp"
#include "core/file_dialog.hpp"
#include "library/file_types.hpp"
#include "library/offline_queue.hpp"
#include "library/pending_drops.hpp"
#include "platform/notifications.hpp"
#include "support/fake_app.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace shotharbor::file_ingest {
namespace {

using test_support::FakeApp;
using test_support::HttpTestServer;
using test_support::ScriptedAnswer;
using test_support::TempDir;

constexpr const char* UPLOAD_PATH = "/api/v1/capture-file";

// The defaulted comparison lets whole lists of notifications be checked with one EXPECT_EQ.
struct Shown {
  std::string title;
  std::string body;
  bool operator==(const Shown&) const = default;
};

// Records notifications for the life of a test instead of showing them.
class NotificationLog {
 public:
  // The sink keeps a pointer to this object, so the destructor must put an empty one back before
  // the log goes away.
  NotificationLog() {
    platform::set_notification_sink([this](std::string_view title, std::string_view body) {
      std::lock_guard lock(mutex_);
      shown_.push_back({std::string(title), std::string(body)});
    });
  }
  ~NotificationLog() { platform::set_notification_sink({}); }
  // Returns a copy made under the lock, so callers can walk it while more notifications arrive.
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // Takes no lock itself: shown() does, and std::mutex must not be locked twice by one thread.
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& s : shown()) out.push_back(s.title);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
};

// The stream is a temporary that closes at the end of its statement, so the bytes are in the file
// before the path is returned.
std::filesystem::path write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Growing an empty file gives zero bytes without writing them out, which keeps files around the 50
// MB limit cheap to make.
std::filesystem::path sized_file(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream(path, std::ios::binary).close();
  std::filesystem::resize_file(path, size);
  return path;
}

std::vector<std::string> statuses(const FakeApp& app) {
  std::vector<std::string> out;
  for (const auto& event : app.events_named("capture-status")) out.push_back(event.payload["message"]);
  return out;
}

class FileIngest : public ::testing::Test {
 protected:
  // Pending drops and the offline queue live outside the fixture, so both are emptied here;
  // otherwise one test's leftovers would show up in the next.
  void SetUp() override {
    (void)pending_drops::take_all();
    ASSERT_TRUE(offline_queue::save_queue({}).has_value());
    set_notifications(true);
    // Counts each question as well as answering it, so a test can prove that the network state was
    // not asked for.
    options.is_online = [this] {
      ++probes;
      return online.load();
    };
    // Only counts; no sign-in flow runs.
    options.start_sign_in = [this](AppHandle&) { ++sign_ins; };
    options.timeouts.connect = std::chrono::seconds(5);
    options.timeouts.stall = std::chrono::seconds(5);
  }

  // Tests that skip this run signed out. The state lock is held until the function returns, so it
  // is free again before an ingest starts.
  void connect() {
    auto state = app.shared().app.lock();
    state->connected = true;
    state->api_key = "sk-test";
    state->api_base = server.base_url();
  }

  // Loads the settings, changes one and saves them all, so the others keep their values. A failed
  // ASSERT here leaves only this helper, not the calling test.
  static void set_notifications(bool on) {
    auto settings = config::get_settings();
    settings.notifications = on;
    ASSERT_TRUE(config::save_settings(settings).has_value());
  }

  std::expected<IngestCounts, std::string> ingest(const std::vector<std::string>& paths,
                                                  IngestSource source = IngestSource::WindowDrop) {
    // Only this call's stderr is captured, and the text is replaced on each run. GoogleTest allows
    // one stderr capture at a time, so calls must not nest.
    testing::internal::CaptureStderr();
    auto result = ingest_paths(app, paths, source, options);
    stderr_text = testing::internal::GetCapturedStderr();
    return result;
  }

  TempDir dir;
  HttpTestServer server;
  FakeApp app;
  NotificationLog notifications;
  IngestOptions options;
  // What the probe in options answers; the failure table changes it for each row.
  std::atomic<bool> online{true};
  std::atomic<int> probes{0};
  std::atomic<int> sign_ins{0};
  std::string stderr_text;
};

// A pure table over the counts, with no files or server. Any failure without an upload reads
// "Upload failed" even when files were skipped, as in {0, 2, 3}, unless a full disk explains it.
TEST(FileIngestSummary, MessageTable) {
  struct Case {
    IngestCounts counts;
    std::string text;
  };
  // The values are uploaded, failed, skipped, then how many of the skipped were too large and how
  // many of the failed met a full disk. So {0, 0, 3, 1} is three skipped files, one of them too
  // large, and gets the mixed text. The disk text needs every failure to be of that kind: {0, 2,
  // 0, 0, 1} falls back to "Upload failed".
  const Case cases[] = {
      {{0, 1, 0}, "Upload failed"},
      {{0, 2, 3}, "Upload failed"},
      {{2, 1, 0}, "2 uploaded, 1 failed"},
      {{1, 1, 4}, "1 uploaded, 1 failed"},
      {{1, 0, 1}, "1 uploaded, 0 failed"},
      {{0, 0, 1}, "Unsupported file type skipped."},
      {{0, 0, 3}, "3 unsupported files skipped."},
      {{1, 0, 0}, "1 file uploaded"},
      {{3, 0, 0}, "3 files uploaded"},
      {{0, 0, 0}, "0 files uploaded"},
      // Too large is not unsupported; a full disk is worse than a failure.
      {{0, 0, 1, 1}, "File too large: the limit is 50 MB."},
      {{0, 0, 2, 2}, "2 files too large: the limit is 50 MB."},
      {{0, 0, 3, 1}, "3 files skipped: unsupported or over the 50 MB limit."},
      {{1, 0, 1, 1}, "1 uploaded, 0 failed"},
      {{0, 1, 0, 0, 1}, "Not saved: the disk is full"},
      {{0, 2, 0, 0, 1}, "Upload failed"},
      {{1, 1, 0, 0, 1}, "1 uploaded, 1 failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary_message(c.counts), c.text) << c.counts.ok << "/" << c.counts.failed << "/" << c.counts.skipped;
  }
}

TEST(FileIngestSummary, BatchLineAndDisplayName) {
  // The line carries its own newline, and its err field is the failed count.
  EXPECT_EQ(batch_line(IngestSource::ColdStart, 6, {1, 2, 3}, std::chrono::milliseconds(42)),
            "[file_ingest] source=ColdStart paths=6 ok=1 err=2 skipped=3 duration_ms=42\n");
  EXPECT_EQ(batch_line(IngestSource::WindowDrop, 0, {}, std::chrono::milliseconds(0)),
            "[file_ingest] source=WindowDrop paths=0 ok=0 err=0 skipped=0 duration_ms=0\n");
  EXPECT_EQ(display_name("/home/me/Shot 1.png"), "Shot 1.png");
  // A trailing slash is ignored. The fallback name covers a path with no last part, one ending in
  // "..", and one that is not UTF-8, since the byte FF never occurs there.
  EXPECT_EQ(display_name("/home/me/a.png/"), "a.png");
  EXPECT_EQ(display_name("/"), "dropped_file");
  EXPECT_EQ(display_name("/tmp/.."), "dropped_file");
  EXPECT_EQ(display_name("/tmp/bad\xFF.png"), "dropped_file");
}

// Runs without connect(), so success here also shows that an empty batch is settled before the
// account is checked. It does not even write the batch line.
TEST_F(FileIngest, EmptyBatchLeavesNoTrace) {
  auto counts = ingest({});
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, IngestCounts{});
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(notifications.shown().empty());
  EXPECT_EQ(stderr_text, "");
  EXPECT_EQ(sign_ins, 0);
}

TEST_F(FileIngest, SignedOutStartsSignInAndKeepsOnlyOpenedFiles) {
  const auto a = write_file(dir.path() / "a.png", "a").string();
  const auto b = write_file(dir.path() / "b.pdf", "b").string();
  // Both sources are refused alike; they differ only in whether the paths are kept.
  for (const auto source : {IngestSource::WindowDrop, IngestSource::ColdStart}) {
    SCOPED_TRACE(std::string(source_name(source)));
    (void)pending_drops::take_all();
    // The log grows across both rounds, so each round measures from its own start.
    const auto shown_before = notifications.shown().size();
    auto result = ingest({a, b}, source);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Not connected to ShotHarbor");
    ASSERT_EQ(notifications.shown().size(), shown_before + 1);
    EXPECT_EQ(notifications.shown().back(),
              (Shown{"ShotHarbor — sign in required", "Drop files after connecting your account."}));
    // Compared as a prefix because the duration varies. All three counts are 0 although two paths
    // came in: nothing was tried.
    EXPECT_TRUE(stderr_text.starts_with(
        fmt::format("[file_ingest] source={} paths=2 ok=0 err=0 skipped=0 duration_ms=", source_name(source))))
        << stderr_text;
    // take_all also empties the list. Paths from a cold start are kept in their order, while a
    // window drop is let go.
    const auto kept = pending_drops::take_all();
    if (source == IngestSource::ColdStart) {
      EXPECT_EQ(kept, (std::vector<std::string>{a, b}));
    } else {
      EXPECT_TRUE(kept.empty());
    }
  }
  // One sign-in per batch, not per file: two batches of two files make 2.
  EXPECT_EQ(sign_ins, 2);
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FileIngest, UploadsSupportedFilesAndCountsTheRest) {
  connect();
  server.route("POST", UPLOAD_PATH, ScriptedAnswer::json(200, R"({"id":"new-item","url":"x"})"));
  const auto png = write_file(dir.path() / "Shot_one.PNG", "png bytes").string();
  const auto pdf = write_file(dir.path() / "notes.pdf", "%PDF").string();
  // A folder with a picture's name, so the extension alone must not let it through.
  const auto folder = dir.path() / "album.png";
  std::filesystem::create_directory(folder);
  const auto unlisted = write_file(dir.path() / "tool.exe", "MZ").string();
  const auto missing = (dir.path() / "gone.png").string();
  const auto fifo = (dir.path() / "pipe.png").string();
  // Nothing writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto counts = ingest({png, folder.string(), unlisted, missing, fifo, pdf});
  ASSERT_TRUE(counts.has_value());
  // Each of the six paths is counted once: the PNG and the PDF are the two uploads, and the other
  // four split into one failure and three skips.
  EXPECT_EQ(*counts, (IngestCounts{2, 1, 3}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto first = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  // The name keeps its upper-case extension, while the type lookup ignores the case.
  EXPECT_EQ(first["filename"], "Shot_one.PNG");
  EXPECT_EQ(first["mime_type"], "image/png");
  // Base64 of "png bytes": 9 bytes become 12 characters, with no padding.
  EXPECT_EQ(first["content_base64"], "cG5nIGJ5dGVz");
  EXPECT_EQ(first["is_private"], false);
  EXPECT_EQ(nlohmann::json::parse(requests[1].body)["mime_type"], "application/pdf");

  // Only the files that were sent get an "Uploading" line; the summary comes last and is the same
  // text as the notification.
  EXPECT_EQ(statuses(app),
            (std::vector<std::string>{"Uploading Shot_one.PNG...", "Uploading notes.pdf...", "2 uploaded, 1 failed"}));
  EXPECT_EQ(app.events_named("refresh-state").size(), 1u);
  EXPECT_EQ(notifications.shown(), (std::vector<Shown>{{"Files captured", "2 uploaded, 1 failed"}}));
  EXPECT_TRUE(stderr_text.starts_with("[file_ingest] source=WindowDrop paths=6 ok=2 err=1 skipped=3 duration_ms="));
  // One file failed, yet the network state was not asked for: no upload had failed.
  EXPECT_EQ(probes, 0);
}

// With notifications off, a batch that uploaded something stays silent, but one that uploaded
// nothing still tells the user. The refresh goes the other way: it is sent only when a file
// landed.
TEST_F(FileIngest, FilesCapturedFollowsTheSettingUnlessNothingLanded) {
  connect();
  server.route("POST", UPLOAD_PATH, ScriptedAnswer::json(200, R"({"id":"new-item"})"));
  set_notifications(false);
  const auto a = write_file(dir.path() / "a.txt", "a").string();
  const auto b = write_file(dir.path() / "b.txt", "b").string();
  const auto c = write_file(dir.path() / "c.txt", "c").string();
  struct Case {
    std::vector<std::string> paths;
    std::string summary;
    bool files_captured;
    std::size_t refreshes;
  };
  const Case cases[] = {
      {{a, b, c}, "3 files uploaded", false, 1},
      {{a}, "1 file uploaded", false, 1},
      {{dir.path().string()}, "Unsupported file type skipped.", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    // A new app for each row starts with no events; the notification log is shared, hence the
    // count taken before each run.
    FakeApp fresh;
    {
      // The inner block gives the lock back before ingest_paths runs.
      auto state = fresh.shared().app.lock();
      state->connected = true;
      state->api_key = "sk-test";
      state->api_base = server.base_url();
    }
    const auto before = notifications.shown().size();
    ASSERT_TRUE(ingest_paths(fresh, c.paths, IngestSource::WindowDrop, options).has_value());
    EXPECT_EQ(statuses(fresh).back(), c.summary);
    EXPECT_EQ(notifications.shown().size() - before, c.files_captured ? 1u : 0u);
    EXPECT_EQ(fresh.events_named("refresh-state").size(), c.refreshes);
  }
}

// In real time, with the program's own bounds: a line slower than any bound
// could allow for still delivers, because its bytes keep moving. About 200 s.
TEST_F(FileIngest, AMegabyteOverASevenKilobyteLineArrivesWholeAndOnce) {
  connect();
  // Replaces the fixture's five-second bounds with the defaults.
  options.timeouts = api::Timeouts{};
  server.route("POST", UPLOAD_PATH, ScriptedAnswer::json(201, R"({"id":"slow-item"})"));
  // Base64 turns 1,048,576 bytes into 1,398,104 characters, which at 7,168 bytes a second take
  // about 195 seconds.
  server.set_line({.bytes_per_second = 7 * 1024});
  std::string bytes(1024 * 1024, '\0');
  // The first term alone would repeat every 256 bytes. The second shifts the pattern every 977
  // bytes, so a lost or repeated block changes the result.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  const auto pdf = write_file(dir.path() / "report.pdf", bytes).string();

  auto counts = ingest({pdf});
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (IngestCounts{1, 0, 0}));
  EXPECT_EQ(statuses(app), (std::vector<std::string>{"Uploading report.pdf...", "1 file uploaded"}));
  EXPECT_EQ(notifications.shown(), (std::vector<Shown>{{"Files captured", "1 file uploaded"}}));
  const auto requests = server.requests();
  // Exactly one request: the slow transfer must not be given up and sent again.
  ASSERT_EQ(requests.size(), 1u);
  const auto body = nlohmann::json::parse(requests[0].body);
  // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print more than a megabyte of text.
  EXPECT_TRUE(body["content_base64"] == base64::encode(bytes));
}

TEST_F(FileIngest, SizeLimitIsInclusive) {
  connect();
  server.route("POST", UPLOAD_PATH, ScriptedAnswer::json(200, R"({"id":"new-item"})"));
  const auto exact = sized_file(dir.path() / "exact.zip", MAX_FILE_BYTES).string();
  const auto over = sized_file(dir.path() / "over.zip", MAX_FILE_BYTES + 1).string();

  auto counts = ingest({exact, over});
  ASSERT_TRUE(counts.has_value());
  // The file one byte over the limit counts twice, as skipped and as too large, but not as failed.
  EXPECT_EQ(*counts, (IngestCounts{1, 0, 1, 1}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(server.requests()[0].body)["filename"], "exact.zip");
  const auto titles = notifications.titles();
  ASSERT_FALSE(titles.empty());
  // The file's own notice comes before the batch summary.
  EXPECT_EQ(notifications.shown().front(),
            (Shown{"File too large", "over.zip exceeds the 50 MB limit. Try a smaller file."}));

  // Dropped alone, the batch says so rather than calling it unsupported.
  ASSERT_TRUE(ingest({over}));
  EXPECT_EQ(statuses(app).back(), "File too large: the limit is 50 MB.");
}

// Each row pairs one server answer with a network state. A 500 or a dropped connection is queued
// when offline, and the 500 fails when online. The 403, 426 and 401 rows run offline too and still
// fail, so being offline alone does not queue a file.
TEST_F(FileIngest, UploadFailuresByKind) {
  connect();
  const auto path = write_file(dir.path() / "doc.txt", "hello").string();
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    bool online;
    IngestCounts counts;
    std::vector<Shown> shown;  // before "Files captured"
    bool queued;
    int sign_ins;
  };
  // Expected texts come from the same mapping the program uses, so a change of wording does not
  // break the table.
  const auto server_error = api::user_message(api::map_http_status(500, "boom"));
  const auto blocked = api::user_message(api::map_http_status(403, R"({"error":"nope"})"));
  const auto upgrade = api::user_message(api::ApiError::upgrade_required());
  const auto limited = api::user_message(api::map_http_status(429, ""));
  // A queued file counts as uploaded, so the first two rows expect {1, 0, 0} although the server
  // took nothing.
  const Case cases[] = {
      {"server error while offline is queued",
       {.status = 500, .body = "boom"},
       false,
       {1, 0, 0},
       {{"Saved offline", "doc.txt will upload when back online."}},
       true,
       0},
      {"dropped connection while offline is queued",
       {.behaviour = test_support::Behaviour::DropConnection},
       false,
       {1, 0, 0},
       {{"Saved offline", "doc.txt will upload when back online."}},
       true,
       0},
      {"server error while online fails",
       {.status = 500, .body = "boom"},
       true,
       {0, 1, 0},
       {{"Upload failed", server_error}},
       false,
       0},
      {"rate limit while online fails", {.status = 429}, true, {0, 1, 0}, {{"Upload failed", limited}}, false, 0},
      {"forbidden fails without a probe",
       ScriptedAnswer::json(403, R"({"error":"nope"})"),
       false,
       {0, 1, 0},
       {{"Upload failed", blocked}},
       false,
       0},
      {"upgrade required fails", {.status = 426}, false, {0, 1, 0}, {{"Upload failed", upgrade}}, false, 0},
      {"revoked key asks for a new sign-in",
       {.status = 401},
       false,
       {0, 1, 0},
       {{"Session expired", "Reconnect ShotHarbor to upload files."}},
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The queue outlasts a row, so a file queued by the row before would spoil the size check
    // below.
    ASSERT_TRUE(offline_queue::save_queue({}).has_value());
    HttpTestServer failing;
    failing.route("POST", UPLOAD_PATH, c.answer);
    FakeApp fresh;
    {
      auto state = fresh.shared().app.lock();
      state->connected = true;
      state->api_key = "sk-test";
      state->api_base = failing.base_url();
    }
    // The lambdas in options read these fixture members, so each row must set them before
    // ingesting.
    online = c.online;
    sign_ins = 0;
    const auto before = notifications.shown().size();
    auto counts = ingest_paths(fresh, {path}, IngestSource::WindowDrop, options);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(*counts, c.counts);
    auto shown = notifications.shown();
    // Drops what earlier rows showed. The first row leaves two notices, so the second starts with
    // before at 2.
    shown.erase(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_FALSE(shown.empty());
    // The batch summary is last in every row; once it is removed, the rest must match the row
    // exactly.
    EXPECT_EQ(shown.back().title, "Files captured");
    shown.pop_back();
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(sign_ins, c.sign_ins);
    // A revoked key also refreshes the page, though nothing was uploaded, because the account now
    // needs a reconnect.
    EXPECT_EQ(fresh.events_named("refresh-state").size(), c.counts.ok > 0 || c.sign_ins > 0 ? 1u : 0u);
    const auto queue = offline_queue::load_queue();
    ASSERT_EQ(queue.size(), c.queued ? 1u : 0u);
    if (c.queued) {
      // get_if gives null when the queued item is of another kind, so the check must come before
      // the fields are read.
      const auto* file = std::get_if<offline_queue::QueuedFile>(&queue[0].item_type);
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->filename, "doc.txt");
      EXPECT_EQ(file->mime_type, "text/plain");
      // The queue entry holds a path to the bytes, not the bytes, so the test follows it to see
      // that they can be read back.
      std::ifstream payload(file->data_path, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(payload), {}), "hello");
      EXPECT_EQ(statuses(fresh).back(), "1 file uploaded");
    }
    if (c.sign_ins > 0) {
      EXPECT_TRUE(fresh.shared().app.lock()->needs_reconnect);
    }
  }
}

// A 401 does not end the batch: the second file is still sent, and each refusal brings its own
// notice and sign-in call. The summary still comes once, at the end.
TEST_F(FileIngest, RevokedKeyFailsEveryFileOfTheBatch) {
  connect();
  server.route("POST", UPLOAD_PATH, ScriptedAnswer{.status = 401});
  const auto a = write_file(dir.path() / "a.md", "a").string();
  const auto b = write_file(dir.path() / "b.md", "b").string();
  auto counts = ingest({a, b});
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (IngestCounts{0, 2, 0}));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(sign_ins, 2);
  const auto titles = notifications.titles();
  EXPECT_EQ(titles, (std::vector<std::string>{"Session expired", "Session expired", "Files captured"}));
}

TEST(FileIngestNotify, NoNotificationServiceIsNotAnError) {
  // A session bus that isn't there: showing simply does nothing.
  test_support::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/shotharbor-bus");
  // No NotificationLog here, so notify goes past the test sink to the real service. The second
  // call checks that the first failure leaves nothing broken.
  FakeApp app;
  notify(app, "Files captured", "1 file uploaded");
  notify(app, "Files captured", "1 file uploaded");
  EXPECT_TRUE(app.events().empty());
}

// The limit is inclusive: 5 bytes pass with a limit of 5 and are refused with 4. Too long a file
// is an error, not a shortened result.
TEST(FileIngestRead, ReadsOnlyRegularFilesUpToTheLimit) {
  TempDir dir;
  const auto small = write_file(dir.path() / "small.bin", "12345").string();
  const auto fifo = (dir.path() / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer keeps the FIFO open, so a blocking read would wait forever.
  const int writer_fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  // Opening read-write works with no reader present; write-only with O_NONBLOCK would fail with
  // ENXIO.
  ASSERT_GE(writer_fd, 0);

  struct Case {
    std::string path;
    std::uint64_t limit;
    bool ok;
  };
  const Case cases[] = {
      {small, 5, true},
      {small, 4, false},
      {small, 100, true},
      {fifo, 100, false},
      {dir.path().string(), 100, false},
      {(dir.path() / "missing").string(), 100, false},
  };
  for (const auto& c : cases) {
    auto read = read_regular_file(c.path, c.limit);
    EXPECT_EQ(read.has_value(), c.ok) << c.path << " " << c.limit;
    if (read) {
      EXPECT_EQ(*read, "12345");
    }
  }
  ::close(writer_fd);
}

// The two window commands, called as the page calls them.
class IngestCommands : public FileIngest {
 protected:
  IngestCommands() { commands::register_ingest_commands(dispatcher); }
  // The dialog installed by dialog_answers points at this fixture, so it is taken out before the
  // members are destroyed.
  ~IngestCommands() override { platform::set_file_dialog({}); }

  // Sends one command and runs the app's loop until the answer callback has filled outcome, for at
  // most 30 seconds.
  commands::Outcome call(std::string_view name, commands::Json args = commands::Json::object()) {
    std::optional<commands::Outcome> outcome;
    EXPECT_TRUE(dispatcher.dispatch(name, std::move(args), [&](commands::Outcome o) { outcome = std::move(o); }));
    EXPECT_TRUE(app.pump_until([&] { return outcome.has_value(); }, std::chrono::seconds(30))) << name;
    // With no answer the caller gets an error outcome, so its own has_value() check fails cleanly.
    return outcome.value_or(std::unexpected(std::string("no answer")));
  }

  // A dialog that answers at once with `answer`, remembering what it was asked.
  void dialog_answers(std::optional<std::string> answer) {
    // Answers inside the request itself, before the call that opened the dialog returns; nullopt
    // plays a cancelled dialog.
    platform::set_file_dialog([this, answer](const platform::OpenFileRequest& request, platform::FileDialogDone done) {
      asked.push_back(request);
      done(answer);
    });
  }

  // app belongs to the base class, so it already exists when this is built.
  commands::Dispatcher dispatcher{app};
  std::vector<platform::OpenFileRequest> asked;
};

// Cancelling is a success with a JSON null, not an error, and the page hears nothing of it.
TEST_F(IngestCommands, CancelledPickAnswersNullAndEmitsNothing) {
  connect();
  dialog_answers(std::nullopt);
  auto outcome = call("pick_and_upload_file");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->is_null());
  EXPECT_TRUE(app.events().empty());
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].name, "All Supported");
  EXPECT_EQ(asked[0].filters[0].extensions, file_types::picker_extensions());
}

TEST_F(IngestCommands, PickedFileIsUploaded) {
  connect();
  server.route("POST", UPLOAD_PATH, ScriptedAnswer::json(200, R"({"id":"new-item"})"));
  const auto picked = write_file(dir.path() / "picked.csv", "a,b").string();
  dialog_answers(picked);
  auto outcome = call("pick_and_upload_file");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->is_null());
  // The first line comes from the command, before the file's name appears; the other two are the
  // usual ones of an ingest.
  EXPECT_EQ(statuses(app),
            (std::vector<std::string>{"Uploading file...", "Uploading picked.csv...", "1 file uploaded"}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(server.requests()[0].body)["mime_type"], "text/csv");
}

TEST_F(IngestCommands, DroppedFilesAreUploadedInOrder) {
  connect();
  server.route("POST", UPLOAD_PATH, ScriptedAnswer::json(200, R"({"id":"new-item"})"));
  const auto a = write_file(dir.path() / "one.json", "{}").string();
  const auto b = write_file(dir.path() / "two.xml", "<a/>").string();
  // nlohmann::json reads the inner braces as an array, because its elements are plain strings and
  // not key and value pairs.
  auto outcome = call("handle_dropped_files", {{"paths", {a, b}}});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->is_null());
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(server.requests()[0].body)["filename"], "one.json");
  EXPECT_EQ(nlohmann::json::parse(server.requests()[1].body)["filename"], "two.xml");

  // The empty drop answers null without a trace.
  const auto events = app.events().size();
  // Spelled out because empty braces would not make an empty array in nlohmann::json.
  outcome = call("handle_dropped_files", {{"paths", commands::Json::array()}});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(app.events().size(), events);
  // Leaving out "paths" is an error, unlike giving an empty list.
  EXPECT_FALSE(call("handle_dropped_files").has_value());
}

}  // namespace
}  // namespace shotharbor::file_ingest
