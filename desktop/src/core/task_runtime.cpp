#include "core/task_runtime.hpp"

#include "core/logging.hpp"

#include <asio/post.hpp>

#include <exception>
#include <string>

namespace shotharbor {

TaskRuntime::TaskRuntime(std::size_t threads) : pool_(threads) {}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(std::string_view name, std::function<void()> task) {
  asio::post(pool_, [name = std::string(name), task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      logging::record_panic("task '" + name + "' failed: " + e.what());
    } catch (...) {
      logging::record_panic("task '" + name + "' failed with an unknown exception");
    }
  });
}

asio::any_io_executor TaskRuntime::executor() { return pool_.get_executor(); }

void TaskRuntime::shutdown() {
  pool_.stop();
  pool_.join();
}

}  // namespace shotharbor
