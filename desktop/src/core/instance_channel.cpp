#include "core/instance_channel.hpp"

#include "core/logging.hpp"
#include "platform/paths.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace shotharbor::instance_channel {

namespace fs = std::filesystem;

namespace {

constexpr const char* MODULE = "shotharbor_desktop_lib::instance_channel";
// A request is a handful of paths or links; anything larger is not ours.
constexpr std::size_t MAX_MESSAGE = 1024 * 1024;
constexpr auto IO_WAIT = std::chrono::seconds(10);
constexpr auto ACCEPT_POLL = std::chrono::milliseconds(200);

std::string os_error(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

std::expected<sockaddr_un, std::string> address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return std::unexpected("socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads up to the first line feed, within the deadline.
std::expected<std::string, std::string> read_line(int fd, Clock::time_point deadline) {
  std::string data;
  char buffer[4096];
  while (true) {
    if (auto newline = data.find('\n'); newline != std::string::npos) return data.substr(0, newline);
    if (data.size() > MAX_MESSAGE) return std::unexpected(std::string("message too large"));
    pollfd poller{fd, POLLIN, 0};
    int ready = poll(&poller, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::unexpected(std::string("no answer in time"));
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_error(errno));
    if (got == 0)
      return data.empty() ? std::unexpected(std::string("connection closed"))
                          : std::expected<std::string, std::string>(data);
    data.append(buffer, static_cast<std::size_t>(got));
  }
}

std::expected<void, std::string> write_all(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    pollfd poller{fd, POLLOUT, 0};
    int ready = poll(&poller, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::unexpected(std::string("could not send in time"));
    ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return std::unexpected(os_error(errno));
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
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

bool peer_is_our_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == getuid();
}

}  // namespace

std::expected<fs::path, std::string> socket_path() {
  auto folder = platform::paths::runtime_dir();
  if (!folder) return std::unexpected(folder.error());
  return *folder / "instance.sock";
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(const fs::path& path, Handler handler) {
  auto address = address_of(path);
  if (!address) return std::unexpected(address.error());
  // A socket file that nobody answers on is left from an instance that died.
  if (auto existing = connect_once(*address)) {
    close(*existing);
    return std::unexpected("another instance listens on " + path.string());
  }
  std::error_code ignored;
  fs::remove(path, ignored);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(os_error(errno));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || listen(fd, 16) != 0) {
    int error = errno;
    close(fd);
    return std::unexpected(fmt::format("cannot listen on {}: {}", path.string(), os_error(error)));
  }
  return std::unique_ptr<Server>(new Server(fd, path, std::move(handler)));
}

Server::Server(int fd, fs::path path, Handler handler)
    : fd_(fd), path_(std::move(path)), handler_(std::move(handler)), thread_([this] { serve(); }) {}

Server::~Server() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  close(fd_);
  std::error_code ignored;
  fs::remove(path_, ignored);
}

void Server::serve() {
  while (!stopping_) {
    pollfd poller{fd_, POLLIN, 0};
    int ready = poll(&poller, 1, static_cast<int>(ACCEPT_POLL.count()));
    if (ready <= 0) continue;
    int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    try {
      answer(connection);
    } catch (...) {
      logging::record_panic("instance channel request failed: " + logging::describe_current_exception());
    }
    close(connection);
  }
}

void Server::answer(int connection) {
  const auto deadline = Clock::now() + IO_WAIT;
  if (!peer_is_our_user(connection)) {
    logging::warn(MODULE, "refused a connection from another user");
    return;
  }
  auto line = read_line(connection, deadline);
  if (!line) return;
  auto request = nlohmann::json::parse(*line, nullptr, false);
  nlohmann::json reply =
      request.is_object() ? handler_(request) : nlohmann::json{{"ok", false}, {"error", "not a JSON object"}};
  (void)write_all(connection, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", deadline);
}

std::expected<nlohmann::json, std::string> send(const fs::path& path, const nlohmann::json& request,
                                                std::chrono::milliseconds wait) {
  auto address = address_of(path);
  if (!address) return std::unexpected(address.error());
  const auto connect_deadline = Clock::now() + wait;
  std::expected<int, int> fd = std::unexpected(0);
  while (true) {
    fd = connect_once(*address);
    if (fd || Clock::now() >= connect_deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!fd) return std::unexpected(fmt::format("the running instance does not answer: {}", os_error(fd.error())));
  const auto deadline = Clock::now() + IO_WAIT;
  auto sent = write_all(*fd, request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", deadline);
  if (!sent) {
    close(*fd);
    return std::unexpected(sent.error());
  }
  auto line = read_line(*fd, deadline);
  close(*fd);
  if (!line) return std::unexpected("the running instance did not answer: " + line.error());
  auto reply = nlohmann::json::parse(*line, nullptr, false);
  if (reply.is_discarded()) return std::unexpected(std::string("the running instance answered something unreadable"));
  return reply;
}

}  // namespace shotharbor::instance_channel
