// The read of the library's figures after saves, against a scripted service
// on 127.0.0.1 counting requests: a burst of saves shares one read, a save
// during a read brings one more, each read ends with refresh-state for the
// page, and saves while the window is hidden are read once it is shown.

#include "cloud/library_refresh.hpp"

#include "core/state.hpp"
#include "support/fake_app.hpp"
#include "support/shown_window.hpp"
#include "support/http_test_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace shotharbor {
namespace {

using namespace std::chrono_literals;
using test_support::FakeApp;
using test_support::HttpTestServer;
using test_support::ScriptedAnswer;
using test_support::ShownWindow;

constexpr const char* STATS = "/api/v1/stats";
constexpr const char* CONTEXT = "/api/v1/context";

class LibraryRefresh : public ::testing::Test {
 protected:
  LibraryRefresh() {
    app.set_main_window(&window);
    auto state = app.shared().app.lock();
    state->api_base = server.base_url();
    state->api_key = "sk_test";
    state->connected = true;
    state->item_count = 5;
  }

  void serve(std::chrono::milliseconds stats_delay = 0ms) {
    server.route("GET", STATS, ScriptedAnswer{.status = 200, .body = R"({"total_items":6})", .delay = stats_delay});
    server.route("GET", CONTEXT,
                 ScriptedAnswer::json(200, R"({"items":[{"id":"new","title":"Just saved","type":"link"}]})"));
  }

  // The requests as "path" in arrival order, once nothing more is due: a
  // read gathers for GATHER, so twice that with nothing new means no read
  // is left.
  std::vector<std::string> settled_paths() {
    app.pump_until([] { return false; }, 2 * library_refresh::GATHER);
    std::vector<std::string> paths;
    for (const auto& request : server.requests()) paths.push_back(request.path());
    return paths;
  }

  // Runs the main thread's queue (where a read is decided) until the page
  // has heard `count` refresh-states.
  bool told(std::size_t count) {
    return app.pump_until([&] { return app.events_named("refresh-state").size() >= count; });
  }

  HttpTestServer server;
  ShownWindow window;
  FakeApp app;
};

TEST_F(LibraryRefresh, ABurstOfSavesSharesOneReadThenThePageIsTold) {
  serve();
  // Saves finishing on several threads at once, as a batch and a capture do.
  std::vector<std::thread> savers;
  for (int i = 0; i < 4; ++i) {
    savers.emplace_back([this] {
      library_refresh::after_save(app);
      library_refresh::after_save(app);
    });
  }
  for (auto& saver : savers) saver.join();

  ASSERT_TRUE(told(1));
  EXPECT_EQ(settled_paths(), (std::vector<std::string>{STATS, CONTEXT}));
  EXPECT_EQ(app.events_named("refresh-state").size(), 1u);
  // The page reads these once told.
  const AppState state = app.shared().app.snapshot();
  EXPECT_EQ(state.item_count, 6u);
  ASSERT_EQ(state.recent_captures.size(), 1u);
  EXPECT_EQ(state.recent_captures[0].title, "Just saved");
}

TEST_F(LibraryRefresh, ASaveWhileAReadRunsBringsOneMoreReadAfterIt) {
  // The read may have asked before the service had the later save's item.
  serve(500ms);
  library_refresh::after_save(app);
  ASSERT_TRUE(app.pump_until([&] { return !server.requests().empty(); }));
  for (int i = 0; i < 3; ++i) library_refresh::after_save(app);

  ASSERT_TRUE(told(2));
  EXPECT_EQ(settled_paths(), (std::vector<std::string>{STATS, CONTEXT, STATS, CONTEXT}));
  EXPECT_EQ(app.events_named("refresh-state").size(), 2u);
}

TEST_F(LibraryRefresh, SavesAfterAReadHasEndedHaveAReadOfTheirOwn) {
  serve();
  library_refresh::after_save(app);
  ASSERT_TRUE(told(1));
  library_refresh::after_save(app);
  ASSERT_TRUE(told(2));
  EXPECT_EQ(settled_paths(), (std::vector<std::string>{STATS, CONTEXT, STATS, CONTEXT}));
}

// A hidden program (a queue drain, a watched folder) costs the service
// nothing more; the figures are read once when the window is next shown.
TEST_F(LibraryRefresh, SavesWhileHiddenAreReadOnceWhenShown) {
  serve();
  window.hide();
  for (int burst = 0; burst < 3; ++burst) {
    for (int i = 0; i < 3; ++i) library_refresh::after_save(app);
    EXPECT_TRUE(settled_paths().empty()) << "burst " << burst;
  }
  EXPECT_TRUE(app.events_named("refresh-state").empty());

  window.show();
  library_refresh::when_shown(app);
  ASSERT_TRUE(told(1));
  // Shown again with nothing saved meanwhile: nothing more to read.
  library_refresh::when_shown(app);
  EXPECT_EQ(settled_paths(), (std::vector<std::string>{STATS, CONTEXT}));
  EXPECT_EQ(app.shared().app.snapshot().item_count, 6u);
}

}  // namespace
}  // namespace shotharbor
