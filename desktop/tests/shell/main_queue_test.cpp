// Work for the window's thread runs there or not at all: never in place on
// the thread that asked, whether or not the loop is running.

#include "shell/main_queue.hpp"

#include <glib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace shotharbor::shell {
namespace {

struct Seen {
  std::mutex mutex;
  std::vector<std::pair<int, std::thread::id>> ran;
  std::vector<std::thread::id> released;

  void run(int n) {
    std::lock_guard lock(mutex);
    ran.emplace_back(n, std::this_thread::get_id());
  }
  std::size_t runs() {
    std::lock_guard lock(mutex);
    return ran.size();
  }
};

// Records the thread that lets go of the work that holds it.
struct ReleaseProbe {
  Seen* seen;
  ~ReleaseProbe() {
    std::lock_guard lock(seen->mutex);
    seen->released.push_back(std::this_thread::get_id());
  }
};

// Turns the default main context, as the window's loop would, until `done`.
bool turn_loop_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

// At start-up and at quit no loop runs; work from a worker still waits for
// the window's thread, and runs there in the order it was posted.
TEST(MainQueue, WorkFromAWorkerWaitsForTheWindowsThreadWhenNoLoopRuns) {
  auto queue = MainQueue::create();
  Seen seen;
  std::thread([&] {
    for (int n = 1; n <= 3; ++n) queue->post([&seen, n] { seen.run(n); });
  }).join();
  EXPECT_EQ(seen.runs(), 0u) << "ran in place on the worker";
  ASSERT_TRUE(turn_loop_until([&] { return seen.runs() == 3; }));
  for (std::size_t i = 0; i < seen.ran.size(); ++i) {
    EXPECT_EQ(seen.ran[i].first, static_cast<int>(i) + 1);
    EXPECT_EQ(seen.ran[i].second, std::this_thread::get_id());
  }
  queue->close();
}

// On the window's thread itself the work runs at once.
TEST(MainQueue, WorkPostedOnTheWindowsThreadRunsAtOnce) {
  auto queue = MainQueue::create();
  Seen seen;
  queue->post([&] { seen.run(1); });
  EXPECT_EQ(seen.runs(), 1u);
  queue->close();
}

// At quit what still waits is dropped on the window's thread, and later work
// is dropped unrun.
TEST(MainQueue, ClosingDropsWhatWaitsOnTheWindowsThread) {
  auto queue = MainQueue::create();
  Seen seen;
  std::thread([&] {
    auto probe = std::make_shared<ReleaseProbe>(&seen);
    queue->post([&seen, probe] { seen.run(1); });
  }).join();
  queue->close();
  {
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.released.size(), 1u);
    EXPECT_EQ(seen.released[0], std::this_thread::get_id());
  }
  std::thread([&] { queue->post([&seen] { seen.run(2); }); }).join();
  queue->post([&seen] { seen.run(3); });
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(seen.runs(), 0u);
}

}  // namespace
}  // namespace shotharbor::shell
