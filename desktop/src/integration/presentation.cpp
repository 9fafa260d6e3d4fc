/*
 * Works out where the main window goes, brings it up on the main thread, and repeats that during a
 * first run until the window shows. FirstRun alternates two steps through one timer: attempt posts
 * a presentation, look checks the result on the main thread and either announces it or arms the
 * next attempt. The pending callback holds the shared pointer that keeps the run alive, so a run
 * ends by arming nothing more.
 */
#include "integration/presentation.hpp"

#include "core/task_runtime.hpp"

#include <asio/steady_timer.hpp>

#include <chrono>
#include <iterator>
#include <memory>

namespace shotharbor::tray {

LogicalPosition presentation_position(const MonitorGeometry& monitor, const PhysicalSize& window, bool centered) {
  // Everything is brought to logical units first: on a 3840x2160 monitor at scale 2 and origin 0,
  // a 1600x1200 window is 800x600 and leaves 1120x480 free. Centred it goes to 560, 240; otherwise
  // to 760, 24.
  const LogicalSize size{window.width / monitor.scale, window.height / monitor.scale};
  const double free_width = monitor.width / monitor.scale - size.width;
  const double free_height = monitor.height / monitor.scale - size.height;
  const double left = monitor.x / monitor.scale;
  const double top = monitor.y / monitor.scale;
  const LogicalPosition wanted = centered ? LogicalPosition{left + free_width * 0.5, top + free_height * 0.5}
                                          : LogicalPosition{left + free_width * 0.5 + 200, top + 24};
  return keep_on_monitor(wanted, size, monitor);
}

void present_main_window(AppHandle& app, bool centered, std::uint32_t event_time) {
  app.run_on_main([&app, centered, event_time] { present_main_window_on_main_thread(app, centered, event_time); });
}

void present_main_window_on_main_thread(AppHandle& app, bool centered, std::uint32_t event_time) {
  MainWindow* window = app.main_window();
  if (window == nullptr) return;
  // The scale is a divisor, so zero must not get through; without a usable monitor the window is
  // not moved but still shown.
  if (auto monitor = window->primary_monitor(); monitor && monitor->scale > 0) {
    const PhysicalSize size = window->outer_size().value_or(PhysicalSize{});
    const auto position = presentation_position(*monitor, size, centered);
    window->set_position(position.x, position.y);
  }
  // X11 offers no way to keep a window out of other programs' captures; our
  // own screenshots hide the window around the capture instead.
  window->unminimize();
  window->show();
  window->set_focus_at(event_time);
}

namespace {

// One first run: the attempt it is at, and the timer it waits on.
struct FirstRun : std::enable_shared_from_this<FirstRun> {
  FirstRun(AppHandle& app, std::function<bool()> should_present)
      : app(app), should_present(std::move(should_present)), timer(app.tasks().executor()) {}

  void wait_then(std::chrono::milliseconds delay, void (FirstRun::*next)()) {
    timer.expires_after(delay);
    // A cancelled timer reports an error, and then the next step is not run.
    timer.async_wait([self = shared_from_this(), next](const std::error_code& error) {
      if (!error) ((*self).*next)();
    });
  }

  void attempt() {
    if (!should_present()) return;
    present_main_window(app, true);
    wait_then(std::chrono::milliseconds(FIRST_RUN_LOOK_AFTER_MS), &FirstRun::look);
  }

  void look() {
    app.run_on_main([self = shared_from_this()] {
      MainWindow* window = self->app.main_window();
      if (window != nullptr && window->is_visible()) {
        self->app.emit("show-onboarding-window", nullptr);
        return;
      }
      // Counts failed attempts and picks the next wait: after the first it is 1, so 250 ms; after
      // the sixth it is 6, the table's size, and the run gives up.
      if (++self->next_delay == std::size(FIRST_RUN_DELAYS_MS)) return;
      self->wait_then(std::chrono::milliseconds(FIRST_RUN_DELAYS_MS[self->next_delay]), &FirstRun::attempt);
    });
  }

  AppHandle& app;
  std::function<bool()> should_present;
  asio::steady_timer timer;
  std::size_t next_delay = 0;
};

}  // namespace

void schedule_first_run_present(AppHandle& app, std::function<bool()> should_present_onboarding) {
  // wait_then calls shared_from_this, which needs an owning shared_ptr, so the run cannot be a
  // plain local object.
  auto run = std::make_shared<FirstRun>(app, std::move(should_present_onboarding));
  run->wait_then(std::chrono::milliseconds(FIRST_RUN_DELAYS_MS[0]), &FirstRun::attempt);
}

}  // namespace shotharbor::tray
