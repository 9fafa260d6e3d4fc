#include "platform/random.hpp"

#include "util/os_error.hpp"

#include <sys/random.h>

#include <cerrno>

namespace shotharbor::platform {

std::expected<void, std::string> random_bytes(std::span<std::byte> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // A large request may come back short, and a signal may interrupt it.
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::os_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace shotharbor::platform
