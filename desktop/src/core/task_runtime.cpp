#include "core/task_runtime.hpp"

#include "core/logging.hpp"

#include <asio/post.hpp>

#include <exception>
#include <string>

namespace shotharbor {

namespace {

// The one place a handler's exception ends: it is recorded, and the thread
// goes back to its pool's work.
void run_guarded(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      logging::record_panic("task runtime handler failed: " + logging::describe_current_exception());
    }
  }
}

}  // namespace

void TaskRuntime::Pool::start(std::size_t count) {
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) threads.emplace_back([this] { run_guarded(io); });
}

void TaskRuntime::Pool::stop() {
  keep.reset();
  io.stop();
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  threads.clear();
}

TaskRuntime::TaskRuntime(std::size_t blocking_threads) {
  control_.start(CONTROL_THREADS);
  blocking_.start(blocking_threads == 0 ? 1 : blocking_threads);
}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(std::string_view name, std::function<void()> task) {
  asio::post(blocking_.io, [name = std::string(name), task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      logging::record_panic("task '" + name + "' failed: " + e.what());
    } catch (...) {
      logging::record_panic("task '" + name + "' failed with an unknown exception");
    }
  });
}

asio::any_io_executor TaskRuntime::executor() { return control_.io.get_executor(); }

asio::any_io_executor TaskRuntime::blocking_executor() { return blocking_.io.get_executor(); }

void TaskRuntime::shutdown() {
  // Blocking work first: it may still post to the control pool as it ends.
  blocking_.stop();
  control_.stop();
}

}  // namespace shotharbor
