#pragma once
// The async task runtime, in two pools. Blocking work (service requests, file
// reads and hashes, tools) runs on a bounded pool of its own; the other pool
// carries strands, timers, sockets and process waits, whose handlers never
// block. So whatever the service or the disk does, what controls something
// live (ending a recorder, its deadlines) always has a thread.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

namespace shotharbor {

class TaskRuntime {
 public:
  // Threads of the pool that carries timers, strands and I/O.
  static constexpr std::size_t CONTROL_THREADS = 2;

  explicit TaskRuntime(std::size_t blocking_threads = 4);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs `task` on the blocking pool. An exception escaping it is recorded
  // as a panic and ends only that task, never the pool or the program.
  void spawn(std::string_view name, std::function<void()> task);

  // Timers, strands, sockets and process waits: handlers here must not block.
  // A handler that throws is recorded as a panic; the pool goes on.
  asio::any_io_executor executor();
  // The blocking pool, for asynchronous code that hands it a blocking step.
  asio::any_io_executor blocking_executor();
  // The control pool as an execution context: a long-lived owner of I/O
  // objects on this runtime lives in it as a service, so it goes before them.
  asio::execution_context& context() { return control_.io; }

  // Stops taking work and joins the threads; queued tasks that have not
  // started are dropped.
  void shutdown();

 private:
  struct Pool {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};
    std::vector<std::thread> threads;

    void start(std::size_t count);
    void stop();
  };
  // The control pool is declared first so it is destroyed last: work queued
  // on the blocking pool may hold timers and strands of the control pool.
  Pool control_;
  Pool blocking_;
};

}  // namespace shotharbor
