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
#include <utility>

namespace shotharbor::instance_channel {

namespace fs = std::filesystem;
using namespace wire;

namespace {

using Clock = std::chrono::steady_clock;

// A deadline already passed gives 0, so poll checks once without blocking; a negative timeout
// would make it wait forever. Callers ask again before each poll, so a retry after a signal
// doesn't restart the clock.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads up to the first line feed, within the deadline.
std::expected<std::string, std::string> read_line(int fd, Clock::time_point deadline) {
  std::string data;
  char buffer[4096];
  while (true) {
    // Searched before the size check, so a line completed by the last chunk still counts. Whatever
    // follows the line feed is dropped.
    if (auto newline = data.find('\n'); newline != std::string::npos) return data.substr(0, newline);
    // Checked between reads, so `data` can exceed MAX_MESSAGE by at most one buffer.
    if (data.size() > MAX_MESSAGE) return std::unexpected(std::string("message too large"));
    pollfd poller{fd, POLLIN, 0};
    int ready = poll(&poller, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::unexpected(std::string("no answer in time"));
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_error(errno));
    // The other side has closed. Text without a line feed is still returned, and it is left to
    // json_object to reject a cut-off object.
    if (got == 0)
      return data.empty() ? std::unexpected(std::string("connection closed"))
                          : std::expected<std::string, std::string>(data);
    data.append(buffer, static_cast<std::size_t>(got));
  }
}

// Drops what each round sent from the front of `text` until none is left; empty text succeeds
// without touching the socket.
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

std::expected<nlohmann::json, SendFailure> send(const fs::path& path, const nlohmann::json& request,
                                                std::chrono::milliseconds wait, std::chrono::milliseconds answer_wait) {
  auto address = address_of(path);
  if (!address) return std::unexpected(SendFailure{address.error()});
  const auto connect_deadline = Clock::now() + wait;
  std::expected<int, int> fd = std::unexpected(0);
  while (true) {
    fd = connect_once(*address);
    // Tested after the attempt, so a `wait` of zero still tries once. Every connect error is
    // retried alike, and the last one is reported.
    if (fd || Clock::now() >= connect_deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!fd) {
    return std::unexpected(
        SendFailure{fmt::format("the running instance does not answer: {}", os_error(fd.error()))});
  }
  // Sending and reading share this deadline: if sending takes 1 s of a 10 s `answer_wait`, 9 s
  // remain for the reply.
  const auto deadline = Clock::now() + answer_wait;
  auto sent = write_all(*fd, one_line(request), deadline);
  if (!sent) {
    close(*fd);
    return std::unexpected(SendFailure{sent.error(), true});
  }
  auto line = read_line(*fd, deadline);
  // Closed before the result is looked at, so the returns below have no descriptor to release.
  close(*fd);
  if (!line) return std::unexpected(SendFailure{"the running instance did not answer: " + line.error(), true});
  auto reply = json_object(*line);
  if (!reply) return std::unexpected(SendFailure{"the running instance answered something unreadable", true});
  return std::move(*reply);
}

std::vector<nlohmann::json> open_requests(const std::vector<std::string>& urls) {
  const nlohmann::json empty{{"type", "open"}, {"urls", nlohmann::json::array()}};
  const std::size_t base = one_line(empty).size();
  std::vector<nlohmann::json> requests;
  nlohmann::json batch = empty;
  // `size` is an upper bound on what one_line will write. `base` is 26 bytes with the line feed;
  // adding "a" and "b" counts 4 each, giving 34, while the real line has 33 because the last link
  // has no comma.
  std::size_t size = base;
  for (const std::string& url : urls) {
    // As one_line writes it, and a comma.
    const std::size_t added = nlohmann::json(url).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() + 1;
    // The test for an empty batch lets an oversized link go alone and keeps a request without
    // links from being queued.
    if (!batch["urls"].empty() && size + added > MAX_MESSAGE) {
      requests.push_back(std::exchange(batch, empty));
      size = base;
    }
    batch["urls"].push_back(url);
    size += added;
  }
  if (!batch["urls"].empty()) requests.push_back(std::move(batch));
  return requests;
}

std::expected<void, OpenFailure> send_open(const fs::path& path, const std::vector<std::string>& urls,
                                           std::chrono::milliseconds wait) {
  std::size_t taken = 0;
  // Empty `urls` makes no requests, so the call succeeds without connecting. `wait` applies afresh
  // to each request.
  for (const nlohmann::json& request : open_requests(urls)) {
    const std::size_t batch = request["urls"].size();
    auto reply = send(path, request, wait);
    // With batches of 3 and 2 links, a second request that connects but gets no reply reports
    // taken 3, unsure 2; if it never connected, unsure is 0.
    if (!reply) return std::unexpected(OpenFailure{reply.error().text, taken, reply.error().connected ? batch : 0});
    // A reply without "ok" counts as a refusal. `unsure` then stays 0, since the instance did
    // answer.
    if (!reply->value("ok", false)) {
      return std::unexpected(
          OpenFailure{reply->value("error", std::string("the running instance refused the request")), taken});
    }
    taken += batch;
  }
  return {};
}

}  // namespace shotharbor::instance_channel
