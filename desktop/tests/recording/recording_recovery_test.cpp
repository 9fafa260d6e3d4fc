// Left-over recordings in the private temporary folder: which are listed,
// which may be discarded or recovered, and the recovery's upload.

#include "core/state.hpp"
#include "recording/recording_recovery.hpp"
#include "recording/recording_state.hpp"
#include "support/fake_app.hpp"
#include "support/http_test_server.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace shotharbor::recording {
namespace {

namespace fs = std::filesystem;
using test_support::FakeApp;
using test_support::HttpTestServer;
using test_support::Sandbox;
using test_support::ScopedEnv;
using test_support::ScriptedAnswer;
using test_support::TempDir;

class LeftOvers : public testing::Test {
 protected:
  LeftOvers() {
    fs::create_directories(folder, ignored);
    fs::permissions(folder, fs::perms::owner_all, ignored);
  }

  std::string put(const std::string& name, std::size_t bytes) {
    std::ofstream(folder / name, std::ios::binary) << std::string(bytes, 'x');
    return (folder / name).string();
  }

  Sandbox sandbox;
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  ScopedEnv no_ffmpeg{"PATH", "/nonexistent"};
  fs::path folder = tmp.path() / ("shotharbor-" + std::to_string(::getuid()));
  std::error_code ignored;
  FakeApp app;
};

TEST_F(LeftOvers, ListTable) {
  const auto five_a = put("shotharbor-recording-a.mov", 5);
  const auto nine = put("shotharbor-recording-b.mp4", 9);
  const auto five_b = put("shotharbor-audio-c.m4a", 5);
  put("shotharbor-recording-empty.mov", 0);
  put("shotharbor-audio-d.mp4", 3);
  put("Shotharbor-recording-e.mov", 3);
  put("shotharbor-f.png", 3);
  fs::create_symlink(nine, folder / "shotharbor-recording-link.mp4");
  const auto listed = list_recording_orphans(folder, std::nullopt);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], (RecordingOrphan{nine, 9, "video"}));
  EXPECT_EQ(listed[1].bytes, 5u);
  EXPECT_EQ(listed[2].bytes, 5u);
  EXPECT_EQ(std::set<std::string>({listed[1].path, listed[2].path}), std::set<std::string>({five_a, five_b}));
  EXPECT_EQ(to_json(listed[0]).dump(), nlohmann::ordered_json({{"path", nine}, {"bytes", 9}, {"kind", "video"}}).dump());
  // The running recording and files a stop still works on are left out.
  EXPECT_EQ(list_recording_orphans(folder, nine).size(), 2u);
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
  const Case cases[] = {
      {(elsewhere.path() / "shotharbor-recording-z.mov").string(), "Refusing to delete file outside temp directory"},
      {(folder / ".." / ("shotharbor-" + std::to_string(::getuid())) / "shotharbor-recording-a.mov").string(),
       "Refusing to delete file outside temp directory"},
      {screenshot, "Not a ShotHarbor recording orphan"},
      {(folder / "shotharbor-recording-link.mov").string(), "Not a ShotHarbor recording orphan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discard_recording_orphan(app, c.path).error(), c.error) << c.path;
    EXPECT_EQ(recover_recording_orphan(app, c.path).error(), c.error) << c.path;
  }
  EXPECT_TRUE(fs::exists(ours));
  EXPECT_TRUE(fs::exists(screenshot));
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
  EXPECT_EQ(recover_recording_orphan(app, audio).error(), "Not connected to ShotHarbor");
  EXPECT_TRUE(fs::exists(audio));
  {
    auto account = app.shared().app.lock();
    account->connected = true;
    account->api_key = "key";
    account->api_base = server.base_url();
  }
  EXPECT_EQ(recover_recording_orphan(app, audio), "item-9");
  EXPECT_EQ(recover_recording_orphan(app, video), "item-9");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto sent_audio = nlohmann::json::parse(requests[0].body);
  EXPECT_TRUE(sent_audio["filename"].get<std::string>().starts_with("audio-"));
  EXPECT_EQ(sent_audio["title"], sent_audio["filename"]);
  EXPECT_EQ(sent_audio["mime_type"], "audio/mp4");
  EXPECT_EQ(sent_audio["content_base64"], "eHh4eHh4eA==");
  EXPECT_EQ(nlohmann::json::parse(requests[1].body)["mime_type"], "video/quicktime");
  EXPECT_FALSE(fs::exists(audio));
  EXPECT_FALSE(fs::exists(video));
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace shotharbor::recording
