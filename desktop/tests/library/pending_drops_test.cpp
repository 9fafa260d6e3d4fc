/*
 * Checks the process-wide list of file paths waiting for upload. enqueue adds paths and skips ones
 * already held, take_all hands the list over and leaves it empty, and flush uploads what is held
 * through the app's connection. Since the list belongs to no object, the fixture drains it around
 * each test. The flush test also needs a connected app state and a scripted local server.
 */
#include "library/pending_drops.hpp"

#include "platform/notifications.hpp"
#include "support/fake_app.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <thread>

namespace shotharbor::pending_drops {
namespace {

using test_support::FakeApp;
using test_support::HttpTestServer;
using test_support::ScriptedAnswer;
using test_support::TempDir;

class PendingDrops : public ::testing::Test {
 protected:
  // Paths held by an earlier test would show up in this one's results, so they are drained first.
  void SetUp() override {
    (void)take_all();
    // Swallows notifications, so an upload made by a test shows none on the desktop.
    platform::set_notification_sink([](std::string_view, std::string_view) {});
  }
  void TearDown() override {
    (void)take_all();
    platform::set_notification_sink({});
  }
};

TEST_F(PendingDrops, EnqueueKeepsArrivalOrderWithoutEqualPaths) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> held;
  };
  // The first spelling to arrive is the one kept. Case and a missing leading slash do make a path
  // different.
  const Case cases[] = {
      {"nothing", {{}}, {}},
      {"twice in one call", {{"/a/x.png", "/a/x.png"}}, {"/a/x.png"}},
      {"separators make no difference", {{"/a/b.png", "/a//b.png", "/a/./b.png", "/a/b.png/"}}, {"/a/b.png"}},
      {"across calls", {{"/a/1.png", "/a/2.png"}, {"/a/2.png", "/a/3.png"}}, {"/a/1.png", "/a/2.png", "/a/3.png"}},
      {"different paths stay", {{"/a/b.png", "/a/B.png", "a/b.png"}}, {"/a/b.png", "/a/B.png", "a/b.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& call : c.calls) enqueue(call);
    EXPECT_EQ(take_all(), c.held);
    EXPECT_TRUE(take_all().empty());
  }
}

TEST_F(PendingDrops, ConcurrentEnqueueLosesNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // The remainder makes each thread add its 25 names twice, so 200 calls leave 4 * 25 = 100
      // paths.
      for (int i = 0; i < 50; ++i) enqueue({"/f/" + std::to_string(i % 25) + "-" + std::to_string(t) + ".png"});
    });
  }
  for (auto& thread : threads) thread.join();
  const auto held = take_all();
  EXPECT_EQ(held.size(), 100u);
  EXPECT_EQ(std::set<std::string>(held.begin(), held.end()).size(), 100u);
}

TEST_F(PendingDrops, FlushUploadsHeldFilesOnceAndEmptiesTheList) {
  TempDir dir;
  HttpTestServer server;
  server.route("POST", "/api/v1/capture-file", ScriptedAnswer::json(200, R"({"id":"new"})"));
  FakeApp app;
  {
    auto state = app.shared().app.lock();
    state->connected = true;
    state->api_key = "sk-test";
    state->api_base = server.base_url();
  }
  const auto a = dir.path() / "opened.png";
  const auto b = dir.path() / "other.pdf";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";

  flush(app);  // nothing held: nothing happens
  // Three paths with one repeated, so two uploads are expected, in arrival order.
  enqueue({a.string(), b.string(), a.string()});
  flush(app);
  EXPECT_TRUE(take_all().empty());
  ASSERT_TRUE(app.wait_for_events("refresh-state", 1));
  ASSERT_TRUE(server.wait_for_requests(2));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["filename"], "opened.png");
  EXPECT_EQ(nlohmann::json::parse(requests[1].body)["filename"], "other.pdf");
}

}  // namespace
}  // namespace shotharbor::pending_drops
