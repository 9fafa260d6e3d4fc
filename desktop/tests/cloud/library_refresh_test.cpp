// The read of the library's figures after saves, against a scripted service
// on 127.0.0.1: a burst of saves shares one read, a save during a read brings
// one more, and each read ends with refresh-state for the page.

#include "cloud/library_refresh.hpp"

#include "core/state.hpp"
#include "support/fake_app.hpp"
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

constexpr const char* STATS = "/api/v1/stats";
constexpr const char* CONTEXT = "/api/v1/context";

class LibraryRefresh : public ::testing::Test {
 protected:
  LibraryRefresh() {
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
    std::this_thread::sleep_for(2 * library_refresh::GATHER);
    std::vector<std::string> paths;
    for (const auto& request : server.requests()) paths.push_back(request.path());
    return paths;
  }

  HttpTestServer server;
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

  // Nothing here runs the main thread's queue: the read runs on the task
  // runtime, never on the window's thread.
  ASSERT_TRUE(app.wait_for_events("refresh-state", 1));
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
  ASSERT_TRUE(server.wait_for_requests(1));
  for (int i = 0; i < 3; ++i) library_refresh::after_save(app);

  ASSERT_TRUE(app.wait_for_events("refresh-state", 2));
  EXPECT_EQ(settled_paths(), (std::vector<std::string>{STATS, CONTEXT, STATS, CONTEXT}));
  EXPECT_EQ(app.events_named("refresh-state").size(), 2u);
}

TEST_F(LibraryRefresh, SavesAfterAReadHasEndedHaveAReadOfTheirOwn) {
  serve();
  library_refresh::after_save(app);
  ASSERT_TRUE(app.wait_for_events("refresh-state", 1));
  library_refresh::after_save(app);
  ASSERT_TRUE(app.wait_for_events("refresh-state", 2));
  EXPECT_EQ(settled_paths(), (std::vector<std::string>{STATS, CONTEXT, STATS, CONTEXT}));
}

}  // namespace
}  // namespace shotharbor
