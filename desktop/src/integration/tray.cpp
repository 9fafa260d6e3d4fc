#include "integration/tray.hpp"

#include "core/task_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace shotharbor::tray {

LogicalPosition presentation_position(const MonitorGeometry& monitor, const PhysicalSize& window, bool centered) {
  const double free_width = monitor.width / monitor.scale - window.width / monitor.scale;
  const double free_height = monitor.height / monitor.scale - window.height / monitor.scale;
  if (centered) return {std::max(free_width * 0.5, 0.0), std::max(free_height * 0.5, 0.0)};
  return {free_width * 0.5 + 200, 24};
}

void present_main_window(AppHandle& app, bool centered) {
  app.run_on_main([&app, centered] { present_main_window_on_main_thread(app, centered); });
}

void present_main_window_on_main_thread(AppHandle& app, bool centered) {
  MainWindow* window = app.main_window();
  if (window == nullptr) return;
  if (auto monitor = window->primary_monitor(); monitor && monitor->scale > 0) {
    const PhysicalSize size = window->outer_size().value_or(PhysicalSize{});
    const auto position = presentation_position(*monitor, size, centered);
    window->set_position(position.x, position.y);
  }
  // Capture exclusion of the window comes here with the capture feature;
  // X11 offers no way to keep a window out of other programs' captures.
  window->unminimize();
  window->show();
  window->set_focus();
}

void schedule_first_run_present(AppHandle& app, std::function<bool()> should_present_onboarding) {
  app.tasks().spawn("first-run presentation", [&app, should_present_onboarding = std::move(should_present_onboarding)] {
    using std::chrono::milliseconds;
    for (auto delay : {0, 250, 500, 1000, 2000, 4000}) {
      std::this_thread::sleep_for(milliseconds(delay));
      if (!should_present_onboarding()) return;
      present_main_window(app, true);
      std::this_thread::sleep_for(milliseconds(150));
      auto visible = std::make_shared<std::promise<bool>>();
      auto answer = visible->get_future();
      app.run_on_main([&app, visible] {
        MainWindow* window = app.main_window();
        visible->set_value(window != nullptr && window->is_visible());
      });
      if (answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready && answer.get()) {
        app.emit("show-onboarding-window", nullptr);
        return;
      }
    }
  });
}

}  // namespace shotharbor::tray
