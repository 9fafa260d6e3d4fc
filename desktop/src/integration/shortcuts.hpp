#pragma once
// The five global shortcuts of the settings: quick ask, screen recording and
// the three screenshot modes, live whichever application is in front.

#include "core/app_handle.hpp"
#include "platform/global_keys.hpp"

#include <cstdint>

namespace shotharbor::shortcuts {

// Replaces the grabbed shortcuts by those of the current settings. A text
// that is empty, does not parse, or whose combination is taken (by another
// program or an earlier one of the five) is skipped. Main thread.
void register_from_settings(AppHandle& app);

// Runs the action of the first setting (quick ask, recording, screen,
// region, window) whose accelerator is `pressed`, read from the settings as
// they are now. `event_time` is the key press's X server time. Any thread.
void handle_global_shortcut(AppHandle& app, const platform::KeyCombo& pressed, std::uint32_t event_time);

// Routes the display's presses to handle_global_shortcut; once, at start-up.
void install_press_handler(AppHandle& app);
// Called once the main loop has ended: returns when no press is being handled.
void remove_press_handler();

}  // namespace shotharbor::shortcuts
