#pragma once
// The tray icon and its menu: captures, quick ask, recording, settings, the
// web library, updates, the logs and quit. Built once at the deferred start
// and kept for the life of the process.

#include "core/app_handle.hpp"
#include "platform/status_icon.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::tray {

// The first entry: the icon's middle click activates it (the status bar
// gives no left click to the program).
inline constexpr std::string_view TOGGLE_ID = "toggle_main";

// The menu in order; an entry with an empty id is a separator.
const std::vector<platform::StatusMenuEntry>& menu_entries();

// The message of `capture-status` after an update check from the menu.
std::string update_check_message(bool force_upgrade, bool has_update, const std::string* latest_version);

// Runs the action of the entry `id`; any other id does nothing. Main thread.
// `event_time` is the click's X server time (0 when unknown).
void handle_menu_event(AppHandle& app, std::string_view id, std::uint32_t event_time = 0);

// Writes the icon files from `artwork_png` and shows the icon with its menu.
// Main thread. An error leaves the program without a tray icon.
std::expected<void, std::string> setup_tray(AppHandle& app, std::string_view artwork_png);

}  // namespace shotharbor::tray
