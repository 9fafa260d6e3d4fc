// macOS form of the browser facts: folders under ~/Library/Application Support
// and application bundles. Pure, so they build and are tested everywhere.

#include "platform/browsers.hpp"

#include <array>

namespace shotharbor::platform::browsers::macos {

namespace fs = std::filesystem;

namespace {

struct MacBrowser {
  std::string_view id;
  std::string_view profile_root;  // under Application Support
  std::string_view host_manifest_dir;
  std::string_view app;
};

constexpr std::array<MacBrowser, 6> BROWSERS{{
    {"chrome", "Google/Chrome", "Google/Chrome/NativeMessagingHosts", "Google Chrome"},
    {"chromium", "Chromium", "Chromium/NativeMessagingHosts", "Chromium"},
    {"brave", "BraveSoftware/Brave-Browser", "BraveSoftware/Brave-Browser/NativeMessagingHosts", "Brave Browser"},
    {"edge", "Microsoft Edge", "Microsoft Edge/NativeMessagingHosts", "Microsoft Edge"},
    {"arc", "Arc/User Data", "Arc/User Data/NativeMessagingHosts", "Arc"},
    {"firefox", "Firefox/Profiles", "Mozilla/NativeMessagingHosts", "Firefox"},
}};

const MacBrowser* find(std::string_view id) {
  for (const auto& browser : BROWSERS) {
    if (browser.id == id) return &browser;
  }
  return nullptr;
}

bool entry_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

}  // namespace

std::optional<Folders> folders(std::string_view browser_id, const paths::Env& env) {
  const auto* browser = find(browser_id);
  auto home = paths::home_dir(env);
  if (browser == nullptr || !home) return std::nullopt;
  const fs::path support = *home / "Library" / "Application Support";
  return Folders{support / browser->profile_root, support / browser->host_manifest_dir};
}

std::optional<std::string> app_name(std::string_view browser_id) {
  if (const auto* browser = find(browser_id)) return std::string(browser->app);
  return std::nullopt;
}

bool app_bundle_installed(std::string_view browser_id, const paths::Env& env, const fs::path& system_applications) {
  auto app = app_name(browser_id);
  if (!app) return false;
  const std::string bundle = *app + ".app";
  if (entry_exists(system_applications / bundle)) return true;
  auto home = paths::home_dir(env);
  return home && entry_exists(*home / "Applications" / bundle);
}

ToolCall open_in_app_call(std::string_view app, std::string_view url) {
  return ToolCall{"open", {"-a", std::string(app), std::string(url)}};
}

std::vector<fs::path> setup_host_candidates(const fs::path& executable_dir) {
  return {executable_dir / HOST_PROGRAM, executable_dir / "../Resources" / HOST_PROGRAM,
          executable_dir / "../native-messaging-host/target/release" / HOST_PROGRAM};
}

std::vector<fs::path> installer_host_candidates(const fs::path& executable_dir) {
  return {executable_dir / "../Resources" / HOST_PROGRAM, executable_dir / HOST_PROGRAM};
}

}  // namespace shotharbor::platform::browsers::macos
