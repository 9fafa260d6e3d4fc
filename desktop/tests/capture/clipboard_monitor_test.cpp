// The clipboard monitor with a scripted clipboard: the silent baseline, one
// announcement per changed text, nothing while signed out, one monitor after
// restarts, and the classification table.

#include "capture/clipboard_monitor.hpp"

#include "core/run_flags.hpp"
#include "platform/process.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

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
  // There before the first start: whichever monitor reads first takes it as
  // its baseline, however late the threads run.
  clipboard.set(std::string("baseline"));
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

// A private X server: the monitor watches the clipboard's owner through
// XFixes there as it does on the user's display, and xclip takes the
// clipboard as other programs do.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const std::string fd = std::to_string(ready[1]);
    std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", "64x64x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int failed = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (failed != 0) {
      pid_ = -1;
      ::close(ready[0]);
      return;
    }
    // Xvfb writes its display number once it takes connections.
    pollfd wait{ready[0], POLLIN, 0};
    std::string number;
    char c;
    while (::poll(&wait, 1, 10'000) > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ready[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~PrivateDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

class ClipboardOwnerChanges : public ClipboardMonitor {
 protected:
  void SetUp() override { ASSERT_FALSE(display.name().empty()) << "Xvfb did not start"; }

  void watch() { restart(app, {.read = [this] { return clipboard.read(); }, .watch_owner = true, .interval = 20ms}); }

  // Another program takes the clipboard (xclip stays its owner).
  void take_clipboard() {
    auto taken = platform::run_process({"xclip", {"-selection", "clipboard", "-i"}}, {.input = std::string("x")});
    ASSERT_TRUE(taken && taken->success()) << (taken ? taken->stderr_data : taken.error());
  }

  // Waits (bounded) until `done` holds.
  static bool within(std::chrono::milliseconds wait, const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  PrivateDisplay display;
  test_support::ScopedEnv display_variable{"DISPLAY", display.name()};
};

TEST_F(ClipboardOwnerChanges, TheClipboardIsReadWhenItsOwnerChangesAndOnlyThen) {
  // Until a first read works, it is tried again at the interval.
  clipboard.set(std::unexpected(std::string("no owner")));
  watch();
  ASSERT_TRUE(within(5s, [&] { return clipboard.read_count() >= 3; }));
  clipboard.set(std::string("baseline"));
  const int before = clipboard.read_count();
  ASSERT_TRUE(within(5s, [&] { return clipboard.read_count() > before; }));

  // Known: a new text is not looked for until the owner changes.
  const int known = clipboard.read_count();
  clipboard.set(std::string("copied"));
  std::this_thread::sleep_for(300ms);  // fifteen intervals
  EXPECT_EQ(clipboard.read_count(), known);
  EXPECT_TRUE(announced().empty());
  take_clipboard();
  EXPECT_TRUE(within(5s, [&] { return announced() == std::vector<std::string>{"copied"}; })) << announced().size();

  // A new owner of the same text: read, not announced again.
  const int seen = clipboard.read_count();
  take_clipboard();
  EXPECT_TRUE(within(5s, [&] { return clipboard.read_count() > seen; }));
  EXPECT_EQ(announced(), std::vector<std::string>{"copied"});

  // A stop wakes the idle wait at once.
  const auto began = std::chrono::steady_clock::now();
  stop(true);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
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
