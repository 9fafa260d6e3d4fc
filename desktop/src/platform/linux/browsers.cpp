// Linux form of the browser facts: XDG config folders, desktop entries and
// executables on PATH, and GIO to start a browser from its desktop entry.

#include "platform/browsers.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

namespace shotharbor::platform::browsers {

namespace fs = std::filesystem;

namespace {

struct LinuxBrowser {
  std::string_view id;
  // Under $XDG_CONFIG_HOME for the Chromium family; empty for Firefox.
  std::string_view config_folder;
  std::array<std::string_view, 2> desktop_entries;
  std::array<std::string_view, 3> executables;
};

// Debian and Ubuntu name some packages differently; either name counts.
constexpr std::array<LinuxBrowser, 5> BROWSERS{{
    {"chrome", "google-chrome", {"google-chrome", ""}, {"google-chrome", "google-chrome-stable", ""}},
    {"chromium", "chromium", {"chromium", "chromium-browser"}, {"chromium", "chromium-browser", ""}},
    {"brave", "BraveSoftware/Brave-Browser", {"brave-browser", ""}, {"brave-browser", "brave", ""}},
    {"edge", "microsoft-edge", {"microsoft-edge", ""}, {"microsoft-edge", "microsoft-edge-stable", ""}},
    {"firefox", "", {"firefox", "firefox-esr"}, {"firefox", "firefox-esr", ""}},
}};

const LinuxBrowser* find(std::string_view id) {
  for (const auto& browser : BROWSERS) {
    if (browser.id == id) return &browser;
  }
  return nullptr;
}

std::optional<fs::path> config_home(const paths::Env& env) {
  if (auto base = paths::absolute_var(env, "XDG_CONFIG_HOME")) return base;
  if (auto home = paths::home_dir(env)) return *home / ".config";
  return std::nullopt;
}

// The absolute entries of a colon-separated list; relative ones are ignored
// as the XDG rules ask.
std::vector<fs::path> absolute_list(const std::optional<std::string>& value, std::string_view fallback) {
  const std::string text = value && !value->empty() ? *value : std::string(fallback);
  std::vector<fs::path> found;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(':', start), text.size());
    fs::path entry = text.substr(start, end - start);
    if (entry.is_absolute()) found.push_back(entry);
    start = end + 1;
  }
  return found;
}

std::vector<fs::path> data_dirs(const paths::Env& env) {
  std::vector<fs::path> dirs;
  if (auto base = paths::absolute_var(env, "XDG_DATA_HOME")) {
    dirs.push_back(*base);
  } else if (auto home = paths::home_dir(env)) {
    dirs.push_back(*home / ".local" / "share");
  }
  for (auto& dir : absolute_list(env.var ? env.var("XDG_DATA_DIRS") : std::nullopt, "/usr/local/share:/usr/share")) {
    dirs.push_back(std::move(dir));
  }
  return dirs;
}

bool is_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

}  // namespace

std::optional<Folders> folders(std::string_view browser_id, const paths::Env& env) {
  const auto* browser = find(browser_id);
  if (browser == nullptr) return std::nullopt;
  if (browser->id == "firefox") {
    auto home = paths::home_dir(env);
    if (!home) return std::nullopt;
    return Folders{*home / ".mozilla" / "firefox", *home / ".mozilla" / "native-messaging-hosts"};
  }
  auto config = config_home(env);
  if (!config) return std::nullopt;
  const fs::path root = *config / browser->config_folder;
  return Folders{root, root / "NativeMessagingHosts"};
}

std::optional<std::string> unavailable_reason(std::string_view browser_id) {
  if (browser_id == "arc") return std::string("Not available on Linux");
  return std::nullopt;
}

bool is_installed(std::string_view browser_id, const paths::Env& env) {
  return xdg::desktop_entry(browser_id, env) || xdg::executable(browser_id, env);
}

bool open_in_browser(std::string_view browser_id, std::string_view url, const paths::Env& env) {
  auto entry = xdg::desktop_entry(browser_id, env);
  if (!entry) return false;
  std::unique_ptr<GDesktopAppInfo, decltype(&g_object_unref)> info(
      g_desktop_app_info_new_from_filename(entry->c_str()), &g_object_unref);
  if (!info) return false;
  const std::string uri(url);
  GList uris{};
  uris.data = const_cast<char*>(uri.c_str());
  GError* error = nullptr;
  const bool launched = g_app_info_launch_uris(G_APP_INFO(info.get()), &uris, nullptr, &error);
  g_clear_error(&error);
  return launched;
}

std::vector<fs::path> setup_host_candidates(const fs::path& executable_dir) {
  // The build and the installed program keep both programs in one folder.
  return {executable_dir / HOST_PROGRAM};
}

std::vector<fs::path> installer_host_candidates(const fs::path& executable_dir) {
  return {executable_dir / HOST_PROGRAM};
}

namespace xdg {

std::optional<fs::path> desktop_entry(std::string_view browser_id, const paths::Env& env) {
  const auto* browser = find(browser_id);
  if (browser == nullptr) return std::nullopt;
  for (const auto& dir : data_dirs(env)) {
    for (auto name : browser->desktop_entries) {
      if (name.empty()) continue;
      fs::path candidate = dir / "applications" / (std::string(name) + ".desktop");
      if (is_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> executable(std::string_view browser_id, const paths::Env& env) {
  const auto* browser = find(browser_id);
  if (browser == nullptr || !env.var) return std::nullopt;
  const auto path_dirs = absolute_list(env.var("PATH"), "/usr/local/bin:/usr/bin:/bin");
  for (const auto& dir : path_dirs) {
    for (auto name : browser->executables) {
      if (name.empty()) continue;
      fs::path candidate = dir / name;
      if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace xdg

}  // namespace shotharbor::platform::browsers
