#include "platform/macos/paths.hpp"

#include "build_config.hpp"

namespace shotharbor::platform::macos::paths {

namespace {

using platform::paths::absolute_var;
using platform::paths::home_dir;
using std::filesystem::path;

constexpr const char* NO_HOME = "Could not determine the home folder";

}  // namespace

std::expected<path, std::string> app_data_dir(const Env& env) {
  if (auto home = home_dir(env)) return *home / "Library" / "Application Support" / build::APP_ID;
  return std::unexpected(NO_HOME);
}

path log_dir(const Env& env) {
  if (auto home = home_dir(env)) return *home / "Library" / "Logs" / build::APP_ID;
  return "/tmp/shotharbor-desktop-logs";
}

std::expected<path, std::string> cache_dir(const Env& env) {
  if (auto home = home_dir(env)) return *home / "Library" / "Caches" / "shotharbor";
  return std::unexpected(NO_HOME);
}

path temp_dir_path(const Env& env) {
  // macOS's TMPDIR often ends with a slash; the folder is the same either way.
  path dir = absolute_var(env, "TMPDIR").value_or("/tmp");
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) dir = dir.parent_path();
  return dir;
}

}  // namespace shotharbor::platform::macos::paths
