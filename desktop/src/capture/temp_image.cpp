/*
 * Creates an empty temporary image, reads it back and removes it when the owning object is
 * destroyed. create() closes its descriptor at once, so the object holds only a path and each
 * read() opens the file afresh. An empty path means nothing is owned, which is how a move hands
 * over the duty to delete.
 */
#include "capture/temp_image.hpp"

#include "library/offline_queue.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "util/bounded_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace shotharbor::capture {

std::expected<TempImage, std::string> TempImage::create(std::string_view prefix) {
  auto folder = platform::paths::temp_dir();
  if (!folder) return std::unexpected(folder.error());
  const auto path = *folder / fmt::format("{}{}.png", prefix, offline_queue::new_id());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(platform::os_error_text(errno));
  ::close(fd);
  return TempImage(path);
}

// A moved-from path has an unspecified value, so the explicit clear is what keeps the old object
// from unlinking the file its successor now owns.
TempImage::TempImage(TempImage&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempImage::~TempImage() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<std::string, std::string> TempImage::read() const {
  // One below the maximum, so that `limit` + 1 cannot wrap round to 0.
  return read(std::numeric_limits<std::size_t>::max() - 1, {});
}

std::expected<std::string, std::string> TempImage::read(std::size_t limit, std::string_view too_large) const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::os_error_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // close() may overwrite errno, so the code is kept before the descriptor goes.
    const int error = errno;
    ::close(fd);
    return std::unexpected(platform::os_error_text(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(fmt::format("{} is not a regular file", path_.string()));
  }
  // Refuses an oversized file before reading it; one of exactly `limit` bytes passes.
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    ::close(fd);
    return std::unexpected(std::string(too_large));
  }
  util::BoundedOutput bytes(limit);
  std::array<char, 64 * 1024> buffer;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      // It may have grown since it was measured.
      if (!bytes.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
        ::close(fd);
        return std::unexpected(std::string(too_large));
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(platform::os_error_text(error));
    }
  }
  ::close(fd);
  return bytes.take();
}

}  // namespace shotharbor::capture
