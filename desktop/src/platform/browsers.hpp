#pragma once
// Where the browsers keep their files, whether one is installed, opening a page
// in a given browser, and where our native-messaging host program lies.
// Browsers are named by the catalog's ids ("chrome", "chromium", "brave",
// "edge", "arc", "firefox").
//
// Linux: the Chromium family under $XDG_CONFIG_HOME (google-chrome, chromium,
// BraveSoftware/Brave-Browser, microsoft-edge), Firefox under ~/.mozilla; a
// browser is installed when its desktop entry or its executable exists.
// macOS: the folders under ~/Library/Application Support and the application
// bundles in /Applications or ~/Applications.

#include "platform/paths.hpp"
#include "platform/tool_call.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::platform::browsers {

inline constexpr std::string_view HOST_PROGRAM = "shotharbor-native-host";

struct Folders {
  // Chromium family: the browser's user-data folder; Firefox: its profiles folder.
  std::filesystem::path profile_root;
  // Where the browser looks for native-messaging host manifests.
  std::filesystem::path host_manifest_dir;
};

// Nothing for a browser this platform has no build of, an unknown id, or no
// home folder.
std::optional<Folders> folders(std::string_view browser_id, const paths::Env& env);

// Why this platform cannot serve the browser at all, or nothing.
std::optional<std::string> unavailable_reason(std::string_view browser_id);

// The browser itself is installed. Never judged by its data folders: our own
// installer creates those for every browser.
bool is_installed(std::string_view browser_id, const paths::Env& env);

// Opens `url` in that browser and does not wait for it; false when the browser
// could not be started (the caller then uses the default handler).
bool open_in_browser(std::string_view browser_id, std::string_view url, const paths::Env& env);

// Where the browser-extension setup and the manifest installer look for the
// host program, in order, given the folder of the running executable.
std::vector<std::filesystem::path> setup_host_candidates(const std::filesystem::path& executable_dir);
std::vector<std::filesystem::path> installer_host_candidates(const std::filesystem::path& executable_dir);

namespace xdg {

// The desktop entry of the browser in the XDG data folders ($XDG_DATA_HOME,
// then $XDG_DATA_DIRS), or nothing.
std::optional<std::filesystem::path> desktop_entry(std::string_view browser_id, const paths::Env& env);

// The browser's executable on $PATH, or nothing.
std::optional<std::filesystem::path> executable(std::string_view browser_id, const paths::Env& env);

}  // namespace xdg

namespace macos {

std::optional<Folders> folders(std::string_view browser_id, const paths::Env& env);

// The application's bundle name without ".app", or nothing for another id.
std::optional<std::string> app_name(std::string_view browser_id);

// The bundle exists in `system_applications` (normally /Applications) or in
// the home folder's Applications.
bool app_bundle_installed(std::string_view browser_id, const paths::Env& env,
                          const std::filesystem::path& system_applications = "/Applications");

// `open -a <application> <url>`; when it fails, `open <url>`.
ToolCall open_in_app_call(std::string_view app, std::string_view url);

// Beside the executable, in the bundle's Resources, in the development build.
std::vector<std::filesystem::path> setup_host_candidates(const std::filesystem::path& executable_dir);
// The bundle's Resources first, then beside the executable.
std::vector<std::filesystem::path> installer_host_candidates(const std::filesystem::path& executable_dir);

}  // namespace macos

}  // namespace shotharbor::platform::browsers
