#pragma once
// The two file operations every part of the recording does on its own files:
// reading a size and deleting without caring whether the file is there.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace shotharbor::recording {

// Following a link, as the tools that wrote the file would; nothing when the
// file cannot be looked at.
inline std::optional<std::uintmax_t> size_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(info.st_size);
}

inline void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace shotharbor::recording
