#include "library/reachability.hpp"

#include "build_config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>

namespace shotharbor::offline_queue {

namespace {

std::optional<sockaddr_in> parse_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  unsigned port = 0;
  auto port_text = text.substr(colon + 1);
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;
  return address;
}

}  // namespace

std::string probe_address() {
  static const std::string address = [] {
    const char* override_address = std::getenv("SHOTHARBOR_PROBE_ADDR");
    return std::string(override_address != nullptr && *override_address != '\0' ? override_address : build::PROBE_ADDR);
  }();
  return address;
}

bool is_online() { return is_online(probe_address(), PROBE_TIMEOUT); }

bool is_online(std::string_view text, std::chrono::milliseconds timeout) {
  auto address = parse_address(text);
  if (!address) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd poller{fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&poller, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t size = sizeof error;
    connected = ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  close(fd);
  return connected;
}

}  // namespace shotharbor::offline_queue
