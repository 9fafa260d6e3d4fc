#pragma once
// Bringing the window `main` forward: for the tray icon, a second launch,
// onboarding and the first run.

#include "core/app_handle.hpp"
#include "core/main_window.hpp"

#include <functional>

namespace shotharbor::tray {

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// Centred on the primary monitor (never off its top-left), or near the top
// of the screen where the tray sits: 200 points right of centre, 24 down.
LogicalPosition presentation_position(const MonitorGeometry& monitor, const PhysicalSize& window, bool centered);

// Posts the presentation to the main thread and returns at once.
void present_main_window(AppHandle& app, bool centered);

// The presentation itself; main thread only.
void present_main_window_on_main_thread(AppHandle& app, bool centered);

// The first run: keeps bringing the window up for onboarding until it is
// really visible (at 0, 250, 500, 1000, 2000 and 4000 ms, each followed by a
// 150 ms look), then tells the page with `show-onboarding-window`. Stops as
// soon as onboarding is no longer to be presented.
void schedule_first_run_present(AppHandle& app, std::function<bool()> should_present_onboarding);

}  // namespace shotharbor::tray
