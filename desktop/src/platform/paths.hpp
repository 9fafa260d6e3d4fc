#pragma once
// The program's folders: settings and queue, logs, caches, temporary files and
// the instance socket. Callers ask here and never ask which OS they run on.
//
// Each folder has a pure form computed from an `Env` (tests pass fake ones) and
// a form for the running process. Variables that are empty or not absolute are
// treated as unset, so a stray relative value never puts files in the current
// working folder.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shotharbor::platform::paths {

// What the folder rules read from the process.
struct Env {
  // The value of an environment variable, or nothing when it is unset.
  std::function<std::optional<std::string>(std::string_view name)> var;
  // The home folder of the user's passwd entry; asked only when HOME is of no use.
  std::function<std::optional<std::string>()> passwd_home;
  unsigned uid = 0;

  // The running process: its environment, its passwd entry and its real uid.
  static Env process();
};

// An absolute path from a variable, or nothing when it is unset, empty or relative.
std::optional<std::filesystem::path> absolute_var(const Env& env, std::string_view name);

// HOME, else the passwd entry's home; nothing when neither gives an absolute path.
std::optional<std::filesystem::path> home_dir(const Env& env);

// ---- This platform's forms, pure ----

// Holds config.json, instance.pid and offline_queue/.
std::expected<std::filesystem::path, std::string> app_data_dir(const Env& env);
// Holds shotharbor.log and panics.log; a fixed folder in /tmp when there is no home.
std::filesystem::path log_dir(const Env& env);
std::expected<std::filesystem::path, std::string> cache_dir(const Env& env);
// Where the program's temporary files go (not yet created or checked).
std::filesystem::path temp_dir_path(const Env& env);
// Where the instance socket goes (not yet created or checked).
std::filesystem::path runtime_dir_path(const Env& env);

// ---- The running process ----

std::optional<std::filesystem::path> home_dir();
std::expected<std::filesystem::path, std::string> app_data_dir();
std::filesystem::path log_dir();
std::expected<std::filesystem::path, std::string> cache_dir();
// Created 0700 on first use and checked to be ours every time.
std::expected<std::filesystem::path, std::string> temp_dir();
// Created 0700 on first use and checked to be ours every time.
std::expected<std::filesystem::path, std::string> runtime_dir();

// Creates `dir` (not its parents) with mode 0700 when missing, then checks that
// it is a real folder, not a symbolic link, owned by `uid`, with mode 0700.
// Answers an error text when any of that fails: a shared parent such as /tmp
// lets other users plant a folder or link of their own under our name.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir, unsigned uid);

}  // namespace shotharbor::platform::paths
