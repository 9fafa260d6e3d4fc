#pragma once
// Writing a file so that a crash or a full disk never leaves half of it:
// readers see the old content or the new, whole.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shotharbor::platform {

// Creates `dir` and its missing parents, each new folder with mode 0700.
// Folders that exist already are left as they are.
std::expected<void, std::string> create_private_folders(const std::filesystem::path& dir);

// Replaces `file` with `content`: a temporary file in the same folder is
// written, flushed to disk and renamed over it, then the folder is flushed.
// The folder must exist. The new file gets `mode`, whatever the umask says.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file, std::string_view content,
                                                       mode_t mode = 0600);

}  // namespace shotharbor::platform
