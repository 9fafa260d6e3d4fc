// The clipboard monitor with a scripted clipboard: the silent baseline, one
// announcement per changed text, nothing while signed out, one monitor after
// restarts, and the classification table.

#include "capture/clipboard_monitor.hpp"

#include "core/run_flags.hpp"
#include "support/fake_app.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace shotharbor::clipboard_monitor {
namespace {

using namespace std::chrono_literals;
using test_support::FakeApp;

// A clipboard whose reads answer the texts the test puts there.
struct ScriptedClipboard {
  std::expected<std::string, std::string> read() {
    std::lock_guard lock(mutex);
    ++reads;
    return current;
  }
  void set(std::expected<std::string, std::string> value) {
    std::lock_guard lock(mutex);
    current = std::move(value);
  }
  int read_count() {
    std::lock_guard lock(mutex);
    return reads;
  }
  std::mutex mutex;
  std::expected<std::string, std::string> current = std::string();
  int reads = 0;
};

class ClipboardMonitor : public ::testing::Test {
 protected:
  ClipboardMonitor() { app.shared().app.lock()->connected = true; }
  ~ClipboardMonitor() override { stop(true); }

  void start() {
    restart(app, {.read = [this] { return clipboard.read(); }, .watch_owner = false, .interval = 10ms});
  }

  // Sets the clipboard and waits until the monitor has read it twice.
  void copy(std::expected<std::string, std::string> value) {
    clipboard.set(std::move(value));
    const int seen = clipboard.read_count();
    while (clipboard.read_count() < seen + 2) std::this_thread::sleep_for(2ms);
  }

  std::vector<std::string> announced() const {
    std::vector<std::string> out;
    for (const auto& e : app.events_named(DETECTED_EVENT)) out.push_back(e.payload["content"]);
    return out;
  }

  FakeApp app;
  ScriptedClipboard clipboard;
};

TEST_F(ClipboardMonitor, AnnouncesEachChangedTextOnceAfterASilentBaseline) {
  clipboard.set(std::string("already there"));
  start();
  copy(std::string("already there"));
  EXPECT_TRUE(announced().empty());
  copy(std::string("first"));
  copy(std::string("first"));
  copy(std::string("second"));
  copy(std::string("first"));
  // An empty clipboard and a failed read are remembered and skipped.
  copy(std::string());
  copy(std::unexpected(std::string("no answer")));
  copy(std::string("first"));
  copy(std::string("   "));
  EXPECT_EQ(announced(), (std::vector<std::string>{"first", "second", "first", "first", "   "}));
  EXPECT_EQ(app.events_named(DETECTED_EVENT).back().payload["type"], "text");
}

TEST_F(ClipboardMonitor, FailedFirstReadsLeaveTheBaselinePending) {
  clipboard.set(std::unexpected(std::string("owner hung")));
  start();
  copy(std::unexpected(std::string("owner hung")));
  copy(std::string("on the clipboard all along"));
  copy(std::string("copied later"));
  EXPECT_EQ(announced(), std::vector<std::string>{"copied later"});
}

TEST_F(ClipboardMonitor, NothingIsAnnouncedWhileSignedOutNorLater) {
  app.shared().app.lock()->connected = false;
  start();
  copy(std::string("baseline"));
  copy(std::string("copied while signed out"));
  app.shared().app.lock()->connected = true;
  copy(std::string("copied while signed out"));
  EXPECT_TRUE(announced().empty());
  copy(std::string("copied after sign-in"));
  EXPECT_EQ(announced(), std::vector<std::string>{"copied after sign-in"});
}

TEST_F(ClipboardMonitor, RestartsKeepOneMonitorAndStopEndsIt) {
  start();
  start();
  start();
  copy(std::string("baseline"));
  EXPECT_TRUE(CLIPBOARD_MONITORING.load());
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (running_count() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(running_count(), 1u);
  copy(std::string("copied once"));
  copy(std::string("copied once"));
  EXPECT_EQ(announced(), std::vector<std::string>{"copied once"});

  stop(true);
  EXPECT_FALSE(CLIPBOARD_MONITORING.load());
  EXPECT_EQ(running_count(), 0u);
  const int reads = clipboard.read_count();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clipboard.read_count(), reads);
}

TEST_F(ClipboardMonitor, QuitClearingTheFlagEndsTheMonitor) {
  start();
  copy(std::string("baseline"));
  CLIPBOARD_MONITORING = false;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (running_count() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(running_count(), 0u);
}

TEST(ClipboardClassify, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/a", "url"},
      {"http://example.com", "url"},
      {"HTTPS://example.com", "text"},
      {"ftp://example.com/file", "text"},
      {"   import os", "code"},
      {"Let it be", "text"},
      {"we let the dog out", "code"},
      {"fn main() {}", "code"},
      {"~/notes.txt", "path"},
      {"/usr/bin", "path"},
      {"C:\\Users\\me", "path"},
      {"{\"a\": 1}", "code"},
      {"[1, 2]", "code"},
      {"just words", "text"},
      {"   ", "text"},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(detected_payload(text)["type"], kind) << text;
  }
}

TEST(ClipboardClassify, ContentIsTheFirst500CharactersAndFullLengthTheBytes) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "\u00e9";  // two bytes each
  auto payload = detected_payload(text);
  EXPECT_EQ(payload["content"].get<std::string>().size(), 1000u);
  EXPECT_EQ(payload["fullLength"], 1200u);
  EXPECT_EQ(payload.dump().find("\"content\""), 1u);
  EXPECT_EQ(detected_payload(" hi\n").dump(), R"({"content":" hi\n","type":"text","fullLength":4})");
}

}  // namespace
}  // namespace shotharbor::clipboard_monitor
