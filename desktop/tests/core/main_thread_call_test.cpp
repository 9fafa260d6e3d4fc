// Asking the main thread from another thread, as the instance channel asks
// it to open what a second launch handed over.

#include "core/main_thread_call.hpp"

#include "support/fake_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace shotharbor::main_thread_call {
namespace {

using namespace std::chrono_literals;

TEST(MainThreadCall, AnswersWhatTheMainThreadDid) {
  test_support::FakeApp app;
  auto asked = std::async(std::launch::async, [&] { return ask(app, [] { return nlohmann::json{{"ok", true}}; }, 10s); });
  ASSERT_TRUE(app.pump_until([&] { return asked.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(asked.get(), (nlohmann::json{{"ok", true}}));
}

// Too late means not done: a main thread that comes to the work after the
// caller gave up does not run it.
TEST(MainThreadCall, WorkNotBegunInTimeNeverRuns) {
  test_support::FakeApp app;
  std::atomic<bool> ran = false;
  auto answer = ask(app, [&] {
    ran = true;
    return nlohmann::json{{"ok", true}};
  }, 50ms);
  EXPECT_FALSE(answer);
  app.pump_until([] { return false; }, 100ms);
  EXPECT_FALSE(ran);
}

// Begun in time counts, however long the work then takes: the caller waits
// for its end and gets its answer, never "not done" for work that was done.
TEST(MainThreadCall, WorkBegunInTimeIsWaitedForToItsEnd) {
  test_support::FakeApp app;
  constexpr auto wait = 1s;
  const auto asked_at = std::chrono::steady_clock::now();
  auto asked = std::async(std::launch::async, [&] {
    return ask(app, [&] {
      // Ends well after the caller's wait for the beginning has run out.
      std::this_thread::sleep_until(asked_at + 2 * wait + 200ms);
      return nlohmann::json{{"ok", true}};
    }, wait);
  });
  ASSERT_TRUE(app.pump_until([&] { return asked.wait_for(0s) == std::future_status::ready; }, 30s));
  EXPECT_EQ(asked.get(), (nlohmann::json{{"ok", true}}));
}

}  // namespace
}  // namespace shotharbor::main_thread_call
