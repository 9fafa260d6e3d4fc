#pragma once
// A stand-in for the running application in tests: events are recorded,
// main-thread work is queued and run by the test thread (as the GTK loop
// would), and tasks run on a real task runtime.

#include "core/app_handle.hpp"
#include "core/state.hpp"
#include "core/task_runtime.hpp"
#include "app/wiring.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::test_support {

struct EmittedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class FakeApp : public AppHandle {
 public:
  // The subsystems are wired as start-up wires them.
  FakeApp() { wiring::wire_subsystems(shared_); }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    changed_.notify_all();
  }

  void run_on_main(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    main_queue_.push_back(std::move(work));
    changed_.notify_all();
  }

  TaskRuntime& tasks() override { return tasks_; }
  SharedState& shared() override { return shared_; }
  MainWindow* main_window() override { return window_; }
  // A stand-in window for what asks about it (main thread); none by default.
  void set_main_window(MainWindow* window) { window_ = window; }

  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<EmittedEvent> events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<EmittedEvent> found;
    for (const auto& event : events_) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }

  // Waits, bounded, until `count` events named `name` have been emitted.
  bool wait_for_events(std::string_view name, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& event : events_) seen += event.name == name ? 1 : 0;
      return seen >= count;
    });
  }

  // Runs queued main-thread work until `done` holds or the bounded wait runs
  // out; `done` is polled too, since it may turn true on another thread.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return !main_queue_.empty(); });
      if (main_queue_.empty()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        continue;
      }
      auto work = std::move(main_queue_.front());
      main_queue_.pop_front();
      lock.unlock();
      work();
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
  std::deque<std::function<void()>> main_queue_;
  SharedState shared_;
  MainWindow* window_ = nullptr;
  // Last, so its threads stop before anything they may touch goes away.
  TaskRuntime tasks_{2};
};

}  // namespace shotharbor::test_support
