#pragma once
// The tray icon's files: the artwork scaled to 22 and 44 pixels, written once
// into a private folder the status bar reads them from.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shotharbor::tray_icon {

inline constexpr std::string_view ICON_NAME = "shotharbor-tray";

// Writes "<folder>/shotharbor-tray.png" (22 px) and the same name under
// hicolor/22x22/apps and hicolor/44x44/apps (for status bars that draw at
// twice the size); answers the folder.
std::expected<std::filesystem::path, std::string> write_icon_files(std::string_view artwork_png,
                                                                   const std::filesystem::path& folder);

// The folder under the program's cache.
std::expected<std::filesystem::path, std::string> icon_folder();

}  // namespace shotharbor::tray_icon
