#pragma once
// Bringing the window `main` forward: for the tray icon, a second launch,
// onboarding and the first run.

#include "core/app_handle.hpp"
#include "core/main_window.hpp"
#include "core/window_placement.hpp"

#include <cstdint>
#include <functional>

namespace shotharbor::tray {

// Centred on the primary monitor, or near the top of the screen where the
// tray sits: 200 points right of centre, 24 down; either way wholly on the
// monitor (a window larger than it keeps its top-left corner on it).
// Desktop coordinates: the monitor's own origin is included.
LogicalPosition presentation_position(const MonitorGeometry& monitor, const PhysicalSize& window, bool centered);

// Posts the presentation to the main thread and returns at once.
// `event_time` is the X server time of the user's action that asked for it
// (0 when none), so the window manager lets the window take the focus.
void present_main_window(AppHandle& app, bool centered, std::uint32_t event_time = 0);

// The presentation itself; main thread only.
void present_main_window_on_main_thread(AppHandle& app, bool centered, std::uint32_t event_time = 0);

// The waits of the first run, and the look after each attempt.
inline constexpr int FIRST_RUN_DELAYS_MS[] = {0, 250, 500, 1000, 2000, 4000};
inline constexpr int FIRST_RUN_LOOK_AFTER_MS = 150;

// The first run: keeps bringing the window up for onboarding until it is
// really visible (after each delay above, then a look), and tells the page
// with `show-onboarding-window`. Stops as soon as onboarding is no longer to
// be presented. Waits on the runtime's timers: no pool thread sleeps.
void schedule_first_run_present(AppHandle& app, std::function<bool()> should_present_onboarding);

}  // namespace shotharbor::tray
