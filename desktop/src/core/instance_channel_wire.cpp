// What both ends of the instance channel share: its socket's address, a
// connection, and the one-line JSON both sides write and read.

#include "core/instance_channel_wire.hpp"

#include "util/json_reader.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace shotharbor::instance_channel::wire {

namespace fs = std::filesystem;

std::string os_error(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

std::expected<sockaddr_un, std::string> address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return std::unexpected("socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

std::expected<int, int> connect_once(const sockaddr_un& address) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    close(fd);
    return std::unexpected(error);
  }
  return fd;
}

// A JSON object from the other side, through the bounded reader.
std::optional<nlohmann::json> json_object(std::string_view line) {
  auto parsed = parse_json_noting_duplicates(line);
  // A key given twice would be read as its last value without a word.
  if (!parsed || !parsed->duplicates.empty() || !parsed->value.is_object()) return std::nullopt;
  return std::move(parsed->value);
}

std::string one_line(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace shotharbor::instance_channel::wire
