#include "platform/private_files.hpp"

#include "util/os_error.hpp"

#include "platform/atomic_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace shotharbor::platform {

namespace {

using util::os_error_text;

std::string kind_refusal(const std::filesystem::path& path, const struct stat& st, const char* wanted) {
  if (S_ISLNK(st.st_mode)) return fmt::format("Refusing to use {}: it is a symbolic link", path.string());
  return fmt::format("Refusing to use {}: it is not a {}", path.string(), wanted);
}

}  // namespace

std::expected<int, std::string> open_own_folder(const std::filesystem::path& dir, unsigned uid) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0) {
      return std::unexpected(kind_refusal(dir, st, "folder"));
    }
    return std::unexpected(fmt::format("Could not open {}: {}", dir.string(), os_error_text(err)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("Could not inspect {}: {}", dir.string(), os_error_text(err)));
  }
  if (st.st_uid != uid) {
    ::close(fd);
    return std::unexpected(fmt::format("Refusing to use {}: it belongs to uid {}, not {}", dir.string(),
                                       static_cast<unsigned>(st.st_uid), uid));
  }
  return fd;
}

std::expected<void, std::string> make_private_folder(const std::filesystem::path& dir) {
  if (auto made = create_private_folders(dir); !made) return made;
  auto fd = open_own_folder(dir, ::getuid());
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  int err = 0;
  if (::fstat(*fd, &st) != 0 || ((st.st_mode & 07777) != 0700 && ::fchmod(*fd, 0700) != 0)) err = errno;
  ::close(*fd);
  if (err != 0) return std::unexpected(fmt::format("Could not make {} private: {}", dir.string(), os_error_text(err)));
  return {};
}

FileRead read_private_file(const std::filesystem::path& file, std::size_t max_bytes,
                           const std::function<bool(const struct stat&)>& unchanged) {
  FileRead result;
  auto failed = [&](std::string error) {
    result.state = ReadState::Failed;
    result.error = std::move(error);
    return std::move(result);
  };
  auto unusable = [&](std::string error) {
    result.state = ReadState::Unusable;
    result.error = std::move(error);
    return std::move(result);
  };
  auto read_error = [&](int err) { return fmt::format("Could not read {}: {}", file.string(), os_error_text(err)); };

  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
  struct stat dir_st {};
  if (::lstat(dir.c_str(), &dir_st) != 0) {
    // ENOTDIR: a folder on the way is a file, so there is no such file either.
    if (errno == ENOENT || errno == ENOTDIR) return result;
    return failed(read_error(errno));
  }
  auto folder = open_own_folder(dir, ::getuid());
  if (!folder) return failed(folder.error());

  const std::string name = file.filename().string();
  // Non-blocking, so that a pipe or device under this name cannot hold us up.
  const int fd = ::openat(*folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    const bool odd = err != ENOENT && ::fstatat(*folder, name.c_str(), &result.info, AT_SYMLINK_NOFOLLOW) == 0 &&
                     !S_ISREG(result.info.st_mode);
    ::close(*folder);
    if (err == ENOENT) return result;
    if (odd) return unusable(kind_refusal(file, result.info, "regular file"));
    return failed(read_error(err));
  }
  ::close(*folder);

  if (::fstat(fd, &result.info) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(read_error(err));
  }
  if (!S_ISREG(result.info.st_mode)) {
    ::close(fd);
    return unusable(kind_refusal(file, result.info, "regular file"));
  }
  const auto too_large = [&] {
    return fmt::format("Refusing to read {}: it is larger than {} bytes", file.string(), max_bytes);
  };
  if (static_cast<std::size_t>(result.info.st_size) > max_bytes) {
    ::close(fd);
    return unusable(too_large());
  }
  if (unchanged && unchanged(result.info)) {
    ::close(fd);
    result.state = ReadState::Unchanged;
    return result;
  }

  // One byte beyond the limit tells a file that grew meanwhile.
  std::string& text = result.text;
  text.resize(static_cast<std::size_t>(result.info.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      if (filled > max_bytes) break;
      text.resize(std::min(text.size() + 65536, max_bytes + 1));
    }
    const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      text.clear();
      return failed(read_error(err));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (filled > max_bytes) {
    text.clear();
    return unusable(too_large());
  }
  text.resize(filled);
  result.state = ReadState::Read;
  return result;
}

}  // namespace shotharbor::platform
