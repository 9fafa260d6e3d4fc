// Saving the clipboard against the scripted service: each kind online and
// offline, the failures that are reported instead of queued, and the image
// read from the clipboard.

#include "capture/clipboard_save.hpp"

#include "capture_world.hpp"
#include "library/offline_queue.hpp"
#include "support/shown_window.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace shotharbor::clipboard_save {
namespace {

using test_support::Behaviour;
using test_support::CaptureWorld;
using test_support::ScriptedAnswer;

// Saves clipboard content against a scripted service and checks what was posted, what was queued
// and which status texts appeared. Each test scripts the routes of the world's server, calls the
// fixture's save helper, then reads back the last POST, the offline queue or the recorded
// statuses. The helper takes the connectivity answer as an argument and draws the image from a
// fixture member, so a test decides both. Requests and statuses accumulate during a test, so a
// count covers the saves made before it.
class ClipboardSave : public ::testing::Test {
 protected:
  std::expected<void, std::string> save(const std::string& content, const std::string& type, bool online = true) {
    SaveOptions options;
    options.is_online = [online] { return online; };
    // Reads the member at the time of the save, so a test that resets image beforehand gets a
    // clipboard without one.
    options.read_image = [this] { return image; };
    options.timeouts.stall = std::chrono::seconds(5);
    return save_clipboard_content(world.app, content, type, options);
  }

  // The last save sent (the library's figures are read again after saves).
  nlohmann::json last_body() const {
    // Filters a local copy. At least one POST must have arrived, because back() is called on the
    // filtered list without a check.
    auto requests = world.server.requests();
    std::erase_if(requests, [](const auto& request) { return request.method != "POST"; });
    return nlohmann::json::parse(requests.back().body);
  }

  CaptureWorld world;
  std::optional<std::string> image = test_support::read_bytes(test_support::text_png_path());
};

TEST_F(ClipboardSave, EachKindIsSavedWithItsServiceCall) {
  test_support::ShownWindow window;
  world.app.set_main_window(&window);
  world.settings([](Settings& s) { s.capturePrivate = true; });
  world.server.route("POST", "/api/v1/items", ScriptedAnswer::json(201, R"({"id":"i"})"));
  world.server.route("POST", "/api/v1/capture-file", ScriptedAnswer::json(201, R"({"id":"i"})"));

  ASSERT_TRUE(save("https://example.com", "url"));
  EXPECT_EQ(last_body(), (nlohmann::json{{"type", "link"}, {"title", "Saved from clipboard"},
                                         {"source_url", "https://example.com"}, {"is_private", true}}));
  // The kind is matched in exact case: "URL" is not "url", so the same address goes out as a text
  // item with content_text.
  ASSERT_TRUE(save("https://example.com", "URL"));
  EXPECT_EQ(last_body()["type"], "text");
  EXPECT_EQ(last_body()["content_text"], "https://example.com");
  // The content argument plays no part for an image: its bytes come from read_image and arrive as
  // base64 in the capture-file body.
  ASSERT_TRUE(save("ignored", "image"));
  const auto body = last_body();
  EXPECT_TRUE(body["filename"].get<std::string>().starts_with("clipboard-"));
  EXPECT_EQ(body["mime_type"], "image/png");
  EXPECT_EQ(base64::decode(body["content_base64"].get<std::string>()).value(), *image);
  EXPECT_FALSE(body.contains("content_text"));
  EXPECT_EQ(body["is_private"], true);
  EXPECT_EQ(world.statuses(), std::vector<std::string>(3, "Clipboard content saved!"));
  // Then the panel, shown, is told once the library's figures are read again.
  EXPECT_TRUE(world.app.pump_until([&] { return !world.app.events_named("refresh-state").empty(); }));
  // The window is a local that ends with this function, while the app lives on in the fixture;
  // without this the app would keep a pointer to a destroyed object.
  world.app.set_main_window(nullptr);
}

TEST_F(ClipboardSave, OfflineEachKindIsQueued) {
  // Both routes drop the connection, so an attempt to reach the service cannot succeed; with
  // is_online false each save still returns success and ends in the queue.
  world.server.route("POST", "/api/v1/items", ScriptedAnswer{.behaviour = Behaviour::DropConnection});
  world.server.route("POST", "/api/v1/capture-file", ScriptedAnswer{.behaviour = Behaviour::DropConnection});
  ASSERT_TRUE(save("https://example.com", "url", false));
  ASSERT_TRUE(save("a note", "text", false));
  ASSERT_TRUE(save("", "image", false));
  auto queue = offline_queue::load_queue();
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(std::get<offline_queue::QueuedLink>(queue[0].item_type),
            (offline_queue::QueuedLink{"https://example.com", "Saved from clipboard"}));
  EXPECT_EQ(std::get<offline_queue::QueuedText>(queue[1].item_type),
            (offline_queue::QueuedText{"a note", "Saved from clipboard"}));
  // A queued image is held as a file with only its path in the entry, so the comparison reads
  // data_path.
  EXPECT_EQ(test_support::read_bytes(std::get<offline_queue::QueuedScreenshot>(queue[2].item_type).data_path), *image);
  EXPECT_EQ(world.statuses(), std::vector<std::string>(3, "Clipboard content saved!"));
}

TEST_F(ClipboardSave, FailuresThatAreNotOfflineAreReported) {
  struct Case {
    const char* label;
    ScriptedAnswer answer;
    std::string error;
  };
  const Case cases[] = {
      {"500 while online", ScriptedAnswer::json(500, R"({"error":"boom"})"), "boom"},
      {"401", ScriptedAnswer::json(401, "{}"), "Session expired. Open Settings and reconnect your API key."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    world.server.route("POST", "/api/v1/items", c.answer);
    // The 500 case runs online and the 401 case offline, so a refused key is reported and not
    // queued even when the connectivity check says no. The std::string makes this a comparison of
    // text, not of two pointers.
    auto saved = save("a note", "text", c.label != std::string("401"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
  }
  EXPECT_TRUE(offline_queue::load_queue().empty());
  // A 401 on this path is only returned to the caller; the reconnect flag stays unset.
  EXPECT_FALSE(world.app.shared().app.lock()->needs_reconnect);
  EXPECT_TRUE(world.statuses().empty());
}

TEST_F(ClipboardSave, NoAccountOrNoImage) {
  // The missing image is tried while still connected, the missing account afterwards. Both end
  // before any request, so the server's list is empty at the end.
  image.reset();
  auto no_image = save("https://example.com", "image");
  ASSERT_FALSE(no_image);
  EXPECT_EQ(no_image.error(), "No image in clipboard");
  world.connect(false);
  auto signed_out = save("x", "text");
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Not connected to ShotHarbor");
  EXPECT_TRUE(world.server.requests().empty());
}

}  // namespace
}  // namespace shotharbor::clipboard_save
