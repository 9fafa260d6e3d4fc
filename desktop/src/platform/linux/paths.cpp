// Linux form of the folders: the XDG base directories, a per-user folder in
// the temporary folder, and the user's runtime folder for the instance socket.

#include "platform/paths.hpp"
#include "build_config.hpp"

#include <fmt/format.h>

namespace shotharbor::platform::paths {

namespace {

using std::filesystem::path;

constexpr const char* NO_HOME = "Could not determine the home folder";

}  // namespace

std::expected<path, std::string> app_data_dir(const Env& env) {
  if (auto base = absolute_var(env, "XDG_DATA_HOME")) return *base / build::APP_ID;
  if (auto home = home_dir(env)) return *home / ".local" / "share" / build::APP_ID;
  return std::unexpected(NO_HOME);
}

path log_dir(const Env& env) {
  if (auto base = absolute_var(env, "XDG_STATE_HOME")) return *base / build::APP_ID / "logs";
  if (auto home = home_dir(env)) return *home / ".local" / "state" / build::APP_ID / "logs";
  return "/tmp/shotharbor-desktop-logs";
}

std::expected<path, std::string> cache_dir(const Env& env) {
  if (auto base = absolute_var(env, "XDG_CACHE_HOME")) return *base / "shotharbor";
  if (auto home = home_dir(env)) return *home / ".cache" / "shotharbor";
  return std::unexpected(NO_HOME);
}

path temp_dir_path(const Env& env) {
  const path base = absolute_var(env, "TMPDIR").value_or("/tmp");
  return base / fmt::format("shotharbor-{}", env.uid);
}

path runtime_dir_path(const Env& env) {
  if (auto base = absolute_var(env, "XDG_RUNTIME_DIR")) return *base / build::APP_ID;
  return temp_dir_path(env) / "run";
}

std::optional<path> home_dir() { return home_dir(Env::process()); }
std::expected<path, std::string> app_data_dir() { return app_data_dir(Env::process()); }
path log_dir() { return log_dir(Env::process()); }
std::expected<path, std::string> cache_dir() { return cache_dir(Env::process()); }

std::expected<path, std::string> temp_dir() {
  const Env env = Env::process();
  path dir = temp_dir_path(env);
  if (auto checked = ensure_private_dir(dir, env.uid); !checked) return std::unexpected(checked.error());
  return dir;
}

std::expected<path, std::string> runtime_dir() {
  const Env env = Env::process();
  if (!absolute_var(env, "XDG_RUNTIME_DIR")) {
    // The fallback lives inside the temporary folder, which must be ours first.
    if (auto parent = temp_dir(); !parent) return std::unexpected(parent.error());
  }
  path dir = runtime_dir_path(env);
  if (auto checked = ensure_private_dir(dir, env.uid); !checked) return std::unexpected(checked.error());
  return dir;
}

}  // namespace shotharbor::platform::paths
