#pragma once
// What the core needs of the running application, without knowing the shell:
// pushing events to the page and getting work onto the main thread.

#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>

namespace shotharbor {

class TaskRuntime;
class MainWindow;
struct SharedState;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a named event with a JSON payload to the page. Callable from any
  // thread; delivery happens on the main thread.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Runs `work` on the main thread: at once when already there, otherwise
  // queued for the main loop, even while no loop runs (start-up, quit).
  // Never runs it on the caller's thread; at quit, queued work is dropped.
  virtual void run_on_main(std::function<void()> work) = 0;

  virtual TaskRuntime& tasks() = 0;

  // AppState and the other process-wide state, registered at start-up.
  virtual SharedState& shared() = 0;

  // The window labelled `main`, or nullptr when there is none. Main thread only.
  virtual MainWindow* main_window() = 0;
};

}  // namespace shotharbor
