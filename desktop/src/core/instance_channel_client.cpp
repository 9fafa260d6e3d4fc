// The asking end of the instance channel: a later launch, and `--message`.

#include "core/instance_channel.hpp"
#include "core/instance_channel_wire.hpp"

#include "platform/paths.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <thread>

namespace shotharbor::instance_channel {

namespace fs = std::filesystem;
using namespace wire;

namespace {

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

}  // namespace

std::expected<fs::path, std::string> socket_path() {
  auto folder = platform::paths::runtime_dir();
  if (!folder) return std::unexpected(folder.error());
  return *folder / "instance.sock";
}

std::expected<nlohmann::json, std::string> send(const fs::path& path, const nlohmann::json& request,
                                                std::chrono::milliseconds wait, std::chrono::milliseconds answer_wait) {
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
  const auto deadline = Clock::now() + answer_wait;
  auto sent = write_all(*fd, one_line(request), deadline);
  if (!sent) {
    close(*fd);
    return std::unexpected(sent.error());
  }
  auto line = read_line(*fd, deadline);
  close(*fd);
  if (!line) return std::unexpected("the running instance did not answer: " + line.error());
  auto reply = json_object(*line);
  if (!reply) return std::unexpected(std::string("the running instance answered something unreadable"));
  return std::move(*reply);
}

}  // namespace shotharbor::instance_channel
