#pragma once
// macOS form of the folders: the user's Library folders and the per-user
// temporary folder that macOS puts in TMPDIR. Pure, so they build and are
// tested on every platform.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/paths.hpp"

namespace shotharbor::platform::macos::paths {

using platform::paths::Env;

// ~/Library/Application Support/<id>
std::expected<std::filesystem::path, std::string> app_data_dir(const Env& env);
// ~/Library/Logs/<id>; a fixed folder in /tmp when there is no home.
std::filesystem::path log_dir(const Env& env);
// ~/Library/Caches/shotharbor
std::expected<std::filesystem::path, std::string> cache_dir(const Env& env);
// TMPDIR (already private to the user on macOS), else /tmp.
std::filesystem::path temp_dir_path(const Env& env);

}  // namespace shotharbor::platform::macos::paths
