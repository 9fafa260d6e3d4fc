#include "core/task_runtime.hpp"

#include "core/logging.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>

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

}  // namespace
}  // namespace shotharbor
