#pragma once
// What the capture tests share: a private data, config and temporary folder,
// fake tools first on PATH (the screenshot tool, the sound player), the
// scripted service, notifications caught, and a connected account.

#include "core/config.hpp"
#include "core/state.hpp"
#include "platform/notifications.hpp"
#include "support/fake_app.hpp"
#include "support/http_test_server.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace shotharbor::test_support {

inline std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A PNG with three lines of known words.
inline std::filesystem::path text_png_path() {
  // Not __FILE__: a compiler cache may make it relative to the build folder.
  return std::filesystem::path(SHOTHARBOR_TESTS_DIR) / "capture" / "fixtures" / "three_lines.png";
}

// Runs `work` on a task of `app`, as the program runs captures, while this
// thread serves as its main thread.
template <class Work>
auto run_off_main(FakeApp& app, Work work) -> decltype(work()) {
  std::optional<decltype(work())> result;
  std::atomic<bool> done = false;
  app.tasks().spawn("test", [&] {
    result.emplace(work());
    done = true;
  });
  EXPECT_TRUE(app.pump_until([&] { return done.load(); }, std::chrono::seconds(60)));
  // What the work left for the main thread (showing the window again).
  app.pump_until([] { return false; }, std::chrono::milliseconds(20));
  return std::move(*result);
}

struct CaptureWorld {
  CaptureWorld() {
    platform::set_notification_sink([this](std::string_view title, std::string_view body) {
      std::lock_guard lock(notified_mutex);
      notified.emplace_back(std::string(title), std::string(body));
    });
    // The sound player leaves a trace instead of a sound.
    bin.script("canberra-gtk-play", "echo \"$@\" >> '" + (bin.path() / "sound.log").string() + "'");
    connect(true);
  }
  ~CaptureWorld() { platform::set_notification_sink({}); }

  void connect(bool connected) {
    auto state = app.shared().app.lock();
    state->api_base = server.base_url();
    state->api_key = "sk_test";
    state->connected = connected;
  }

  void settings(void (*change)(Settings&)) {
    Settings s = config::get_settings();
    change(s);
    ASSERT_TRUE(config::save_settings(s));
  }

  // A fake `maim` that writes `png` to its last argument and keeps its
  // arguments in maim.args.
  void fake_maim_writing(const std::filesystem::path& png) {
    bin.script("maim", "for last; do :; done\necho \"$@\" > '" + (bin.path() / "maim.args").string() +
                           "'\ncat '" + png.string() + "' > \"$last\"");
  }

  std::vector<std::filesystem::path> temp_files() const {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp.path(), ec)) {
      if (entry.is_regular_file()) found.push_back(entry.path());
    }
    return found;
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& event : app.events_named("capture-status")) out.push_back(event.payload["message"]);
    return out;
  }

  // Every event in order, with the message of a capture-status.
  std::vector<std::string> event_log() const {
    std::vector<std::string> out;
    for (const auto& event : app.events()) {
      out.push_back(event.name == "capture-status" ? "status " + event.payload["message"].get<std::string>()
                                                   : event.name);
    }
    return out;
  }

  // Notifications and the sound come from tasks of their own: these wait
  // (bounded) until `count` notifications were shown or the log reads
  // `expected`; with nothing to wait for they give strays a moment first.
  std::vector<std::pair<std::string, std::string>> notifications(std::size_t count = 0) {
    const auto until = std::chrono::steady_clock::now() + (count == 0 ? std::chrono::milliseconds(300) : std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(notified_mutex);
        if (count > 0 && notified.size() >= count) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(notified_mutex);
    return notified;
  }

  std::string sound_log(const std::string& expected) const {
    const auto until = std::chrono::steady_clock::now() + (expected.empty() ? std::chrono::milliseconds(300) : std::chrono::seconds(10));
    std::string log = read_bytes(bin.path() / "sound.log");
    while (log != expected && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      log = read_bytes(bin.path() / "sound.log");
    }
    return log;
  }

  template <class Work>
  auto off_main(Work work) -> decltype(work()) {
    return run_off_main(app, std::move(work));
  }

  Sandbox sandbox;
  TempDir bin;
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  ScopedEnv path{"PATH", bin.path().string() + ":" + std::getenv("PATH")};
  HttpTestServer server;
  FakeApp app;
  std::mutex notified_mutex;
  std::vector<std::pair<std::string, std::string>> notified;
};

}  // namespace shotharbor::test_support
