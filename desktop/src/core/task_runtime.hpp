#pragma once
// The async task runtime: a small thread pool for service requests, task
// commands and long blocking work, with timers on the same executor.

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <functional>
#include <string_view>

namespace shotharbor {

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t threads = 4);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs `task` on a pool thread. An exception escaping it is recorded as a
  // panic and ends only that task, never the pool or the program.
  void spawn(std::string_view name, std::function<void()> task);

  asio::any_io_executor executor();
  // The pool as an execution context: a long-lived owner of I/O objects on
  // this runtime lives in it as a service, so it goes before them.
  asio::execution_context& context() { return pool_; }

  // Stops taking work and joins the threads; queued tasks that have not
  // started are dropped.
  void shutdown();

 private:
  asio::thread_pool pool_;
};

}  // namespace shotharbor
