#include "library/reachability.hpp"

#include "support/full_backlog.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace shotharbor::offline_queue {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Reachability, ConnectsWithoutSendingAndFailsQuietly) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string open_port = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  EXPECT_TRUE(is_online(open_port, PROBE_TIMEOUT));
  close(listener);
  // Nothing listens there any more: refused at once.
  EXPECT_FALSE(is_online(open_port, PROBE_TIMEOUT));
  for (const char* bad : {"", "127.0.0.1", "localhost:443", "127.0.0.1:0", "127.0.0.1:99999", "::1:443"}) {
    EXPECT_FALSE(is_online(bad, PROBE_TIMEOUT)) << bad;
  }
}

TEST(Reachability, AnAddressThatSwallowsConnectionsIsOfflineAfterTheTimeOut) {
  test_support::FullBacklog swallowing;
  ASSERT_TRUE(swallowing.full());
  const auto started = Clock::now();
  EXPECT_FALSE(is_online(swallowing.address(), 300ms));
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

// A check that answers only when the test says so, counting its runs.
struct GatedCheck {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool answer = false;
  std::atomic<int> runs = 0;

  bool run() {
    ++runs;
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return open; });
    return answer;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

using test_support::eventually;

TEST(Reachability, OneCheckAtATimeItsAnswerSharedByEveryoneWhoAsked) {
  GatedCheck check;
  Reachability reach([&] { return check.run(); });
  std::atomic<int> offline_answers = 0;
  std::vector<std::thread> callers;
  callers.emplace_back([&] { offline_answers += reach.check_now() ? 0 : 1; });
  ASSERT_TRUE(eventually([&] { return check.runs == 1; }));
  for (int i = 0; i < 7; ++i) callers.emplace_back([&] { offline_answers += reach.check_now() ? 0 : 1; });
  ASSERT_TRUE(eventually([&] { return reach.callers_waiting() == 7; }));
  check.release();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(check.runs, 1);
  EXPECT_EQ(offline_answers, 8);
}

TEST(Reachability, TheWindowsReadNeverWaitsAndKeepsOneCheckGoing) {
  GatedCheck check;
  std::atomic<int> changes = 0;
  Reachability reach([&] { return check.run(); }, 1h);
  reach.on_change([&](bool online) {
    EXPECT_FALSE(online);
    ++changes;
  });
  // Before any answer the window shows nothing alarming; the reads start
  // one check in the background and none waits for it.
  const auto started = Clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(reach.last_known());
  EXPECT_LT(Clock::now() - started, 1s);
  ASSERT_TRUE(eventually([&] { return check.runs == 1; }));
  // A caller that needs an answer joins the check running.
  std::thread joiner([&] { EXPECT_FALSE(reach.check_now()); });
  ASSERT_TRUE(eventually([&] { return reach.callers_waiting() == 1; }));
  check.release();
  joiner.join();
  ASSERT_TRUE(eventually([&] { return !reach.last_known(); }));
  EXPECT_EQ(check.runs, 1);
  EXPECT_EQ(changes, 1);
  // A fresh answer is not checked again.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(reach.last_known());
  EXPECT_EQ(check.runs, 1);
}

// A capture takes the answer of the last few seconds when there is one, and
// checks (joining a check under way) only without one.
TEST(Reachability, ARecentAnswerServesWithoutACheck) {
  struct Case {
    const char* name;
    std::chrono::milliseconds fresh_for;
    bool answered_before;
    int runs;  // checks made by the end
  };
  const Case cases[] = {
      {"no answer yet", 1h, false, 1},
      {"a recent answer", 1h, true, 1},
      {"an answer gone stale", 0ms, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs = 0;
    Reachability reach([&] { return ++runs == 1; }, c.fresh_for);
    if (c.answered_before) ASSERT_TRUE(reach.check_now());
    // The first check said online, a later one offline.
    EXPECT_EQ(reach.recent_or_check(), c.runs == 1);
    EXPECT_EQ(runs, c.runs);
  }
}

// At quit the window goes away while a check may still end on a thread of
// its own and tell its listener: letting go of the monitor, or of its
// listener, waits until a listener being told has returned.
TEST(Reachability, LettingGoWaitsForAListenerStillBeingTold) {
  struct Case {
    const char* name;
    std::function<void(Reachability&)> ask;  // starts a check that ends on another thread
    std::function<void(std::unique_ptr<Reachability>&)> let_go;
  };
  const Case cases[] = {
      {"the monitor goes after a background check", [](Reachability& r) { r.last_known(); },
       [](std::unique_ptr<Reachability>& r) { r.reset(); }},
      {"the listener goes after a caller's check",
       [](Reachability& r) { std::thread([&r] { r.check_now(); }).detach(); },
       [](std::unique_ptr<Reachability>& r) { r->on_change({}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatedCheck listener_gate;
    std::atomic<bool> telling = false;
    std::atomic<bool> told = false;
    auto reach = std::make_unique<Reachability>([] { return false; });
    reach->on_change([&](bool) {
      telling = true;
      listener_gate.run();
      told = true;
    });
    c.ask(*reach);
    ASSERT_TRUE(eventually([&] { return telling.load(); }));
    std::atomic<bool> let_go = false;
    std::thread going([&] {
      c.let_go(reach);
      let_go = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(let_go) << "returned while its listener was still being told";
    listener_gate.release();
    going.join();
    EXPECT_TRUE(told);
    // Whatever is left is gone before the check's thread could use it.
    reach.reset();
  }
}

}  // namespace
}  // namespace shotharbor::offline_queue
