#pragma once
// The login item that starts the program, with --autostart, when the user
// logs in. Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/ShotHarbor.desktop.
// macOS: the launch agent ~/Library/LaunchAgents/ShotHarbor.plist, label "ShotHarbor".

#include "platform/paths.hpp"
#include "platform/tool_call.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shotharbor::platform {

// The switch that marks a launch by the login item.
inline constexpr std::string_view AUTOSTART_SWITCH = "--autostart";
inline constexpr std::string_view LOGIN_ITEM_NAME = "ShotHarbor";

// Where the login item lives; nothing without a home folder.
std::optional<std::filesystem::path> login_item_path();

// Writes the login item for the running executable, replacing any earlier one.
std::expected<void, std::string> enable_login_item();

// Removes the login item; succeeds when there is none.
std::expected<void, std::string> disable_login_item();

// The login item exists and is not switched off.
bool is_login_item_enabled();

// Stops what the login item started until the next login (launchd keeps a
// loaded agent alive); the login item itself stays.
void bootout_login_item();

namespace xdg {

// $XDG_CONFIG_HOME/autostart/ShotHarbor.desktop, or ~/.config/autostart/...
std::optional<std::filesystem::path> autostart_entry_path(const paths::Env& env);

// One argument of an Exec line: quoted, escaped for the quotes and then for
// the desktop-entry string, and with "%" doubled (no field codes).
std::string quote_exec_argument(std::string_view argument);

// The autostart entry that runs `executable --autostart`. Fails for a path that
// a desktop entry cannot hold (control characters, not UTF-8).
std::expected<std::string, std::string> autostart_entry(std::string_view executable);

// Whether an entry's text leaves it switched on (no Hidden=true, no
// X-GNOME-Autostart-enabled=false in its [Desktop Entry] group).
bool autostart_entry_enabled(std::string_view text);

}  // namespace xdg

namespace macos {

// ~/Library/LaunchAgents/ShotHarbor.plist; nothing without a home folder.
std::optional<std::filesystem::path> login_item_path(const paths::Env& env);

// `launchctl bootout gui/{uid}/ShotHarbor`
ToolCall bootout_call(unsigned uid);

// `launchctl unload {plist}`
ToolCall unload_call(const std::filesystem::path& plist);

}  // namespace macos

}  // namespace shotharbor::platform
