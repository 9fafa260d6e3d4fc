#include "core/task_runtime.hpp"

#include "core/logging.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace shotharbor {
namespace {

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TaskRuntime, AnExceptionEndsOnlyItsTaskAndIsRecordedAsAPanic) {
  const std::filesystem::path& logs = logging::LOG_DIR;
  std::filesystem::create_directories(logs);  // made by the program's logging start
  TaskRuntime tasks(2);
  std::promise<void> thrown;
  tasks.spawn("exploding task", [&] {
    thrown.set_value();
    throw std::runtime_error("disk on fire");
  });
  thrown.get_future().wait();
  // The pool goes on taking work.
  std::promise<int> next;
  tasks.spawn("next task", [&] { next.set_value(42); });
  auto answer = next.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), 42);
  tasks.shutdown();

  const std::string panics = read_text(logs / "panics.log");
  EXPECT_NE(panics.find("panic: task 'exploding task' failed: disk on fire"), std::string::npos) << panics;
  const std::string main_log = read_text(logs / "shotharbor.log");
  EXPECT_NE(main_log.find("ERROR shotharbor_desktop: panic: task 'exploding task' failed: disk on fire"),
            std::string::npos)
      << main_log;
}


// Every blocking thread stuck (a service that never answers): timers and
// strands still run, since they have threads of their own.
TEST(TaskRuntime, BlockingWorkNeverHoldsTimersOrStrands) {
  TaskRuntime tasks(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> stuck = 0;
  for (int i = 0; i < 3; ++i) {
    tasks.spawn("hung request", [&stuck, released] {
      ++stuck;
      released.wait();
    });
  }
  std::promise<void> fired;
  asio::steady_timer timer(tasks.executor(), std::chrono::milliseconds(10));
  timer.async_wait([&](const std::error_code&) { fired.set_value(); });
  std::promise<void> ran;
  auto strand = asio::make_strand(tasks.executor());
  asio::post(strand, [&] { ran.set_value(); });

  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(stuck, 2);  // the pool is bounded: the third waits its turn
  release.set_value();
  tasks.shutdown();
}

// A handler that throws, wherever it was posted, is recorded as a panic and
// the runtime goes on; it never ends the program.
TEST(TaskRuntime, AThrowingHandlerIsRecordedAndTheRuntimeGoesOn) {
  std::filesystem::create_directories(std::filesystem::path(logging::LOG_DIR));
  TaskRuntime tasks(1);
  auto strand = asio::make_strand(tasks.executor());
  asio::steady_timer timer(tasks.executor());
  struct Case {
    std::string what;
    std::function<void(std::function<void()>)> post;
  };
  const std::vector<Case> cases{
      {"on the runtime", [&](std::function<void()> work) { asio::post(tasks.executor(), std::move(work)); }},
      {"on a strand", [&](std::function<void()> work) { asio::post(strand, std::move(work)); }},
      {"on a timer",
       [&](std::function<void()> work) {
         timer.expires_after(std::chrono::milliseconds(1));
         timer.async_wait([work = std::move(work)](const std::error_code&) { work(); });
       }},
      {"on the blocking pool",
       [&](std::function<void()> work) { asio::post(tasks.blocking_executor(), std::move(work)); }},
  };
  for (const Case& c : cases) {
    c.post([what = c.what] { throw std::runtime_error("handler failed " + what); });
    // The same strand, timer or pool still takes work after it.
    std::promise<void> next;
    c.post([] {});
    c.post([&next] { next.set_value(); });
    ASSERT_EQ(next.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.what;
  }
  tasks.shutdown();
  const std::string panics = read_text(std::filesystem::path(logging::LOG_DIR) / "panics.log");
  for (const Case& c : cases) {
    EXPECT_NE(panics.find("handler failed " + c.what), std::string::npos) << c.what << "\n" << panics;
  }
}

}  // namespace
}  // namespace shotharbor
