#pragma once
// Our private folders and the files we read from them. A link where one of
// them should be is refused, never followed: it may lead to someone else's
// files. Modes are set on descriptors, never through a path.

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace shotharbor::platform {

// Opens `dir` without following a link and checks that it is a folder owned
// by `uid`. Answers its descriptor, which the caller closes, or why not.
std::expected<int, std::string> open_own_folder(const std::filesystem::path& dir, unsigned uid);

// Creates `dir` when missing (missing parents too), each new folder 0700;
// then checks that `dir` is a folder of ours, not a link, and makes it 0700.
// Parents that exist are left as they are: the user may link ~/.local elsewhere.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& dir);

enum class ReadState {
  Missing,    // no such file, or no folder for it
  Read,       // a regular file, read whole into `text`
  Unchanged,  // the caller's `unchanged` recognised it; not read
  Unusable,   // a link, not a regular file, or larger than the limit: never usable, set it aside
  Failed,     // could not be opened or read now, or its folder is refused: report `error`, move nothing
};

struct FileRead {
  ReadState state = ReadState::Missing;
  std::string text;
  struct stat info {};  // of the opened file (Read, Unchanged, and Unusable when it could be opened)
  std::string error;    // Unusable and Failed: why, for a log line or the user
};

// Reads `file`, a file of ours in a folder of ours, opening neither through a
// link and never waiting on a pipe or device. `unchanged`, when given, sees
// the file's status first; answering true skips reading it.
FileRead read_private_file(const std::filesystem::path& file, std::size_t max_bytes,
                           const std::function<bool(const struct stat&)>& unchanged = {});

}  // namespace shotharbor::platform
