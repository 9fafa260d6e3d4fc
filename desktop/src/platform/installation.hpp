#pragma once
// Where the running program is installed, and what the console tells the
// user about it in this system's own terms: how to reach the copy that runs
// already, and what is left to remove by hand after --uninstall.

#include "platform/paths.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shotharbor::platform {

// The running program's file; after a rebuild while it runs, the new one.
std::expected<std::filesystem::path, std::string> running_executable();

// Printed when a start finds another copy running (a line, ending in "\n").
std::string already_running_line();

// The second line --uninstall prints: what the user removes by hand.
std::string uninstall_finish_line();

namespace xdg {

// The menu entry `scripts/install-desktop-entry` writes:
// $XDG_DATA_HOME/applications/shotharbor.desktop, or ~/.local/share/...
std::optional<std::filesystem::path> desktop_entry_path(const paths::Env& env);

// The program is a build in the user's own folder: that folder goes, and
// the menu entry when there is one.
std::string uninstall_finish_line(const std::filesystem::path& program,
                                  const std::optional<std::filesystem::path>& desktop_entry);

}  // namespace xdg

}  // namespace shotharbor::platform
