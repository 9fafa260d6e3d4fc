// Left-over recordings in the private temporary folder: which are listed,
// which may be discarded or recovered, and the recovery's upload.

#include "core/state.hpp"
#include "library/offline_queue.hpp"
#include "platform/process.hpp"
#include "recording/read_text.hpp"
#include "recording/recording_recovery.hpp"
#include "recording/recording_controls.hpp"
#include "support/fake_app.hpp"
#include "support/http_test_server.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace shotharbor::recording {
namespace {

namespace fs = std::filesystem;
using test_support::Behaviour;
using test_support::FakeApp;
using test_support::HttpTestServer;
using test_support::Sandbox;
using test_support::ScopedEnv;
using test_support::ScriptedAnswer;
using test_support::TempDir;

// Members are built in the order they are declared, and the constructor body runs last: TMPDIR
// points at the new temporary folder before the app is made. With PATH at a folder that does not
// exist, a program looked up by name is not found, so a test that needs ffmpeg has to set PATH
// again.
class LeftOvers : public testing::Test {
 protected:
  LeftOvers() {
    fs::create_directories(folder, ignored);
    // The mode is replaced, not added to, so the folder ends as 0700 whatever the umask left when
    // it was created.
    fs::permissions(folder, fs::perms::owner_all, ignored);
  }

  // The unnamed stream is closed at the end of its statement, so the whole file is on disk before
  // its path is returned. Zero bytes gives an empty file, and an existing file is overwritten.
  std::string put(const std::string& name, std::size_t bytes) {
    std::ofstream(folder / name, std::ios::binary) << std::string(bytes, 'x');
    return (folder / name).string();
  }

  Sandbox sandbox;
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  ScopedEnv no_ffmpeg{"PATH", "/nonexistent"};
  // The folder's name ends in the numeric user id: for user 1000 it is shotharbor-1000.
  // DiscardRefusals shows that a recording in another folder is refused.
  fs::path folder = tmp.path() / ("shotharbor-" + std::to_string(::getuid()));
  std::error_code ignored;
  FakeApp app;
};

// The top-level boxes of an MP4 file: their types and contents.
std::vector<std::pair<std::string, std::string_view>> boxes_of(std::string_view bytes) {
  // The contents are views into the caller's bytes, so that buffer must outlive the result; only
  // the types are copied.
  std::vector<std::pair<std::string, std::string_view>> found;
  // Reads a big-endian number: 00 00 01 10 gives 272. The cast keeps a byte above 127 from being
  // sign-extended into the higher bits. The caller makes sure that `count` bytes are there.
  auto number = [](std::string_view at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value << 8 | static_cast<unsigned char>(at[i]);
    return value;
  };
  while (bytes.size() >= 8) {
    std::uint64_t size = number(bytes, 4);
    std::size_t head = 8;
    // A size of 1 says that the real size follows the type as 64 bits, which makes the header 16
    // bytes long. With fewer than 16 bytes left the size stays 1, and the check below ends the
    // walk.
    if (size == 1 && bytes.size() >= 16) {
      size = number(bytes.substr(8), 8);
      head = 16;
    } else if (size == 0) {
      // A size of 0 means that the box runs to the end of the data.
      size = bytes.size();
    }
    // A size below the header's would make `size - head` wrap around, and one beyond the data
    // would read past it. The walk stops there and keeps the boxes found so far.
    if (size < head || size > bytes.size()) break;
    found.emplace_back(std::string(bytes.substr(4, 4)), bytes.substr(head, size - head));
    bytes.remove_prefix(size);
  }
  return found;
}

std::vector<std::string> box_types(std::string_view bytes) {
  std::vector<std::string> types;
  for (const auto& [type, content] : boxes_of(bytes)) types.push_back(type);
  return types;
}

// The duration the movie header gives, in its time scale; 0 without one.
std::uint64_t header_duration(std::string_view bytes) {
  // The contents of moov are themselves a row of boxes, so the same walk finds mvhd one level
  // down.
  for (const auto& [type, moov] : boxes_of(bytes)) {
    if (type != "moov") continue;
    for (const auto& [inner, mvhd] : boxes_of(moov)) {
      // Enough for either layout: the wide one reads bytes 24 to 31, the narrow one 16 to 19.
      if (inner != "mvhd" || mvhd.size() < 32) continue;
      const bool wide = mvhd[0] == 1;
      // Before the duration come version and flags, two times and the time scale. The times take 8
      // bytes each in version 1 and 4 in version 0, so the duration starts at 24 or 16.
      const std::size_t at = wide ? 4 + 8 + 8 + 4 : 4 + 4 + 4 + 4;
      std::uint64_t value = 0;
      for (std::size_t i = 0; i < (wide ? 8u : 4u); ++i) value = value << 8 | static_cast<unsigned char>(mvhd[at + i]);
      return value;
    }
  }
  return 0;
}

// A second of sine written as the audio recorder writes: fragments.
std::string fragmented_audio(const std::string& path) {
  // ffmpeg is named by its full path because the tests point PATH elsewhere, in one case at a
  // script that fails. The index is written before any sound, so its header gives no duration. The
  // fragment length is in microseconds: 200000 is a fifth of a second, which splits the one-second
  // tone into several fragments.
  auto made = platform::run_process(
      {"/usr/bin/ffmpeg",
       {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "1", "-ac", "1", "-c:a",
        "aac", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "200000", path}});
  // An ASSERT cannot be used in a function that returns a value, so after a failure the test goes
  // on with whatever the file holds.
  EXPECT_TRUE(made && made->success()) << (made ? made->stderr_data : made.error());
  return read_text(path);
}

TEST_F(LeftOvers, ListTable) {
  const auto five_a = put("shotharbor-recording-a.mov", 5);
  const auto nine = put("shotharbor-recording-b.mp4", 9);
  const auto five_b = put("shotharbor-audio-c.m4a", 5);
  put("shotharbor-recording-empty.mov", 0);
  put("shotharbor-audio-d.mp4", 3);
  put("Shotharbor-recording-e.mov", 3);
  put("shotharbor-f.png", 3);
  // The link's name fits and its target is listed, so being a link is the only thing that keeps it
  // out.
  fs::create_symlink(nine, folder / "shotharbor-recording-link.mp4");
  const auto listed = list_recording_orphans(folder, std::nullopt);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], (RecordingOrphan{nine, 9, "video"}));
  EXPECT_EQ(listed[1].bytes, 5u);
  EXPECT_EQ(listed[2].bytes, 5u);
  // The largest file comes first, but the two of five bytes tie, so they are compared as a set and
  // not by position.
  EXPECT_EQ(std::set<std::string>({listed[1].path, listed[2].path}), std::set<std::string>({five_a, five_b}));
  EXPECT_EQ(to_json(listed[0]).dump(), nlohmann::ordered_json({{"path", nine}, {"bytes", 9}, {"kind", "video"}}).dump());
  // The running recording and files a stop still works on are left out.
  EXPECT_EQ(list_recording_orphans(folder, nine).size(), 2u);
  // A file still being worked on is given without its extension: "shotharbor-recording-b" leaves
  // out shotharbor-recording-b.mp4.
  EXPECT_EQ(list_recording_orphans(folder, std::nullopt, {(folder / "shotharbor-recording-b").string()}).size(), 2u);
}

TEST_F(LeftOvers, DiscardRefusals) {
  const auto ours = put("shotharbor-recording-a.mov", 5);
  const auto screenshot = put("shotharbor-x.png", 5);
  TempDir elsewhere;
  std::ofstream(elsewhere.path() / "shotharbor-recording-z.mov") << "x";
  fs::create_symlink(ours, folder / "shotharbor-recording-link.mov");
  struct Case {
    std::string path;
    std::string error;
  };
  // The second path leads through ".." back to the real recording and is refused all the same: how
  // the path is written counts, not just where it ends.
  const Case cases[] = {
      {(elsewhere.path() / "shotharbor-recording-z.mov").string(), "Refusing to delete file outside temp directory"},
      {(folder / ".." / ("shotharbor-" + std::to_string(::getuid())) / "shotharbor-recording-a.mov").string(),
       "Refusing to delete file outside temp directory"},
      {screenshot, "Not a ShotHarbor recording orphan"},
      {(folder / "shotharbor-recording-link.mov").string(), "Not a ShotHarbor recording orphan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discard_recording_orphan(app, c.path).error(), c.error) << c.path;
    // No account is connected here, yet the answer is about the path: recovery checks the path
    // before the connection.
    EXPECT_EQ(recover_recording_orphan(app, c.path).error(), c.error) << c.path;
  }
  EXPECT_TRUE(fs::exists(ours));
  EXPECT_TRUE(fs::exists(screenshot));
  // The lock is held only until the end of this statement, so the discard below does not run while
  // this thread holds it.
  app.shared().recording.lock()->output_path = ours;
  EXPECT_EQ(discard_recording_orphan(app, ours).error(), "This recording is still in use");
  app.shared().recording.lock()->output_path.reset();
  EXPECT_TRUE(discard_recording_orphan(app, ours));
  EXPECT_FALSE(fs::exists(ours));
}

TEST_F(LeftOvers, RecoveryUploadsUnderTheUploadNameWithoutEvents) {
  HttpTestServer server;
  server.route("POST", "/api/v1/capture-file", ScriptedAnswer::json(200, R"({"id":"item-9"})"));
  const auto audio = put("shotharbor-audio-a.m4a", 7);
  const auto video = put("shotharbor-recording-b.mov", 4);
  // Without a connection the recording stays where it is and nothing is sent: the count of two
  // requests below covers only the later calls.
  EXPECT_EQ(recover_recording_orphan(app, audio).error(), "Not connected to ShotHarbor");
  EXPECT_TRUE(fs::exists(audio));
  {
    // The inner block releases the lock before the recovery starts.
    auto account = app.shared().app.lock();
    account->connected = true;
    account->api_key = "key";
    account->api_base = server.base_url();
  }
  EXPECT_EQ(recover_recording_orphan(app, audio), Recovered{.item_id = "item-9"});
  EXPECT_EQ(recover_recording_orphan(app, video), Recovered{.item_id = "item-9"});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto sent_audio = nlohmann::json::parse(requests[0].body);
  EXPECT_TRUE(sent_audio["filename"].get<std::string>().starts_with("audio-"));
  EXPECT_EQ(sent_audio["title"], sent_audio["filename"]);
  EXPECT_EQ(sent_audio["mime_type"], "audio/mp4");
  // Seven bytes of "x": each full group of three becomes "eHh4" and the single one left over
  // becomes "eA==". The content goes out unchanged, as no ffmpeg can be found.
  EXPECT_EQ(sent_audio["content_base64"], "eHh4eHh4eA==");
  EXPECT_EQ(nlohmann::json::parse(requests[1].body)["mime_type"], "video/quicktime");
  EXPECT_FALSE(fs::exists(audio));
  EXPECT_FALSE(fs::exists(video));
  EXPECT_TRUE(app.events().empty());
}

// The service reads an audio file's length from its header: it gets a plain
// M4A with the index in front, or the recorder's own file when the copy fails.
TEST_F(LeftOvers, AnAudioRecordingIsUploadedAsAPlainM4a) {
  HttpTestServer server;
  server.route("POST", "/api/v1/capture-file", ScriptedAnswer::json(200, R"({"id":"item-9"})"));
  {
    auto account = app.shared().app.lock();
    account->connected = true;
    account->api_key = "key";
    account->api_base = server.base_url();
  }
  TempDir tools;
  tools.script("ffmpeg", "exit 1");
  const std::string failing = tools.path().string();
  // The first round finds the real ffmpeg, the second only the script that exits with 1.
  for (const std::string& path : {std::string("/usr/bin:/bin"), failing}) {
    SCOPED_TRACE(path);
    // Set anew in each round and put back at its end, so the second search path does not build on
    // the first.
    ScopedEnv search{"PATH", path};
    const auto audio = (folder / "shotharbor-audio-a.m4a").string();
    const std::string raw = fragmented_audio(audio);
    const auto raw_types = box_types(raw);
    // The recording must start out fragmented and without a length; otherwise the checks on the
    // upload would pass with no conversion done.
    ASSERT_NE(std::find(raw_types.begin(), raw_types.end(), "moof"), raw_types.end());
    ASSERT_EQ(header_duration(raw), 0u);

    EXPECT_EQ(recover_recording_orphan(app, audio), Recovered{.item_id = "item-9"});
    // The server keeps the requests of both rounds, so the last one belongs to this round.
    const auto sent = base64::decode(nlohmann::json::parse(server.requests().back().body)["content_base64"].get<std::string>());
    ASSERT_TRUE(sent);
    if (path == failing) {
      EXPECT_EQ(*sent, raw);
    } else {
      const auto types = box_types(*sent);
      EXPECT_EQ(std::count(types.begin(), types.end(), "moof"), 0);
      // A type that is not found gives the end position, so this also fails when there is no moov
      // at all.
      EXPECT_LT(std::find(types.begin(), types.end(), "moov"), std::find(types.begin(), types.end(), "mdat"));
      EXPECT_GT(header_duration(*sent), 0u);
    }
    // The whole folder is checked, so a plain copy left behind would fail the test as well as the
    // recording itself.
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

// A 2xx status means the service stored it: the recording is neither queued
// nor kept, however the answer ends.
TEST_F(LeftOvers, ARecordingWhoseSuccessAnswerIsCutOffIsDelivered) {
  HttpTestServer server;
  server.route("POST", "/api/v1/capture-file",
               ScriptedAnswer{.status = 201, .body = R"({"id":"item-9"})", .behaviour = Behaviour::DropAfterHeaders});
  {
    auto account = app.shared().app.lock();
    account->connected = true;
    account->api_key = "key";
    account->api_base = server.base_url();
  }
  const auto video = put("shotharbor-recording-b.mov", 4);
  // The id was in the body that never arrived, so the result is a success with neither id nor
  // error.
  EXPECT_EQ(recover_recording_orphan(app, video), Recovered{});
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(offline_queue::load_queue().empty());
  EXPECT_TRUE(fs::is_empty(folder));
}

// The page shows what happened, so the answer says it: uploaded with the
// id, queued after a failed upload, or kept (a failure) with why nothing
// will retry it.
TEST_F(LeftOvers, RecoveryAnswersWhatBecameOfTheRecording) {
  // The name is more than a label: the last check of the loop uses it to choose the expected queue
  // length.
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    bool queue_blocked;
    nlohmann::ordered_json json;  // the command's answer, or null for a kept one
    std::string kept;             // how a kept one's reason begins
  };
  const std::string down = "API error: down";
  const Case cases[] = {
      {"uploaded", ScriptedAnswer::json(201, R"({"id":"item-9"})"), false, {{"status", "uploaded"}, {"itemId", "item-9"}}, ""},
      {"queued", ScriptedAnswer::json(503, R"({"error":"down"})"), false, {{"status", "queued"}, {"error", down}}, ""},
      {"kept", ScriptedAnswer::json(503, R"({"error":"down"})"), true, nullptr,
       "Upload failed: API error: down. The recording could not be queued for a retry ("},
  };
  HttpTestServer server;
  {
    auto account = app.shared().app.lock();
    account->connected = true;
    account->api_key = "key";
    account->api_base = server.base_url();
  }
  const fs::path queue_dir = sandbox.data_dir() / "offline_queue";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("POST", "/api/v1/capture-file", c.answer);
    // Removes the last case's queue, whether it was a folder or the plain file that blocked it, so
    // each case starts with nothing queued.
    fs::remove_all(queue_dir, ignored);
    fs::create_directories(sandbox.data_dir(), ignored);
    // A file where the queue's folder would be: nothing can be queued.
    if (c.queue_blocked) std::ofstream(queue_dir) << "";
    for (const std::string name : {"shotharbor-audio-a.m4a", "shotharbor-recording-b.mov"}) {
      SCOPED_TRACE(name);
      const auto path = put(name, 4);
      auto recovered = recover_recording_orphan(app, path);
      if (c.kept.empty()) {
        ASSERT_TRUE(recovered) << recovered.error();
        EXPECT_EQ(to_json(*recovered), c.json);
        EXPECT_FALSE(fs::exists(path));
      } else {
        // Why the queue refused comes after, in the system's words.
        EXPECT_TRUE(recovered.error().starts_with(c.kept) &&
                    recovered.error().ends_with("): it was kept as a left-over to recover"))
            << recovered.error();
        // One and not two, because the recording kept in the pass before was removed by hand at
        // the end of that pass.
        EXPECT_EQ(list_recording_orphans(app).size(), 1u);
        fs::remove(path, ignored);
      }
    }
    // Both recordings of the "queued" case are in the queue. With a file in place of the folder,
    // the queue loads as empty.
    EXPECT_EQ(offline_queue::load_queue().size(), std::string(c.name) == "queued" ? 2u : 0u);
  }
}

}  // namespace
}  // namespace shotharbor::recording
