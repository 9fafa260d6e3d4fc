#pragma once
// The running instance's channel: a Unix socket in the user's runtime folder
// through which a second launch hands over what it was asked to do (open
// files or links, show the window) instead of starting a second UI.
//
// One request per connection: a JSON object on one line, answered by one
// JSON object on one line. Only processes of our own user are heard.

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shotharbor::instance_channel {

// The socket of this user's instance.
std::expected<std::filesystem::path, std::string> socket_path();

// Answers one request; runs on a thread of the task runtime and may block.
using Handler = std::function<nlohmann::json(const nlohmann::json& request)>;

class Server {
 public:
  // Listens on `path`, replacing a socket file left by an instance that is
  // gone, and serves each connection on its own on `executor` (the task
  // runtime's), which must run until the server is stopped. Requests are
  // answered on `answers` (the runtime's blocking pool), since a handler may
  // block; by default on `executor` too. Fails when another instance answers
  // on it or it cannot be bound.
  static std::expected<std::unique_ptr<Server>, std::string> start(const std::filesystem::path& path,
                                                                   asio::any_io_executor executor,
                                                                   asio::any_io_executor answers, Handler handler);
  static std::expected<std::unique_ptr<Server>, std::string> start(const std::filesystem::path& path,
                                                                   asio::any_io_executor executor, Handler handler);
  // Stops listening, ends the open connections and waits for a request being
  // answered; removes the socket file.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  struct Listener;
  Server(std::shared_ptr<Listener> listener, std::filesystem::path path);

  std::shared_ptr<Listener> listener_;
  std::filesystem::path path_;
};

// How long a second launch waits for the instance's answer.
inline constexpr std::chrono::milliseconds REPLY_WAIT{10000};

struct SendFailure {
  std::string text;
  // The instance took the connection, so it may be acting on the request:
  // asking again, or answering elsewhere, could do it twice.
  bool connected = false;
};

// Sends one request and waits for the answer, at most `answer_wait` once
// connected. While no instance listens yet (it may be starting), connecting
// is retried until `wait` runs out.
std::expected<nlohmann::json, SendFailure> send(const std::filesystem::path& path, const nlohmann::json& request,
                                                std::chrono::milliseconds wait,
                                                std::chrono::milliseconds answer_wait = REPLY_WAIT);

// The requests that ask the instance to open `urls`, in order: as many as
// keep each under the channel's size limit (a file manager may hand us
// thousands of paths at once). A single link too large for any request goes
// alone, to be refused.
std::vector<nlohmann::json> open_requests(const std::vector<std::string>& urls);

// How far a hand-over got before it stopped, counted in `urls` from the
// front: the first `taken` the instance confirmed; the `unsure` after them
// went in a request it took but never answered (it may be opening them);
// the rest it was never given, or refused.
struct OpenFailure {
  std::string text;
  std::size_t taken = 0;
  std::size_t unsure = 0;
};

// Sends each of `open_requests(urls)` in turn; the first failure (or refusal)
// ends the hand-over with its text and how far it got.
std::expected<void, OpenFailure> send_open(const std::filesystem::path& path, const std::vector<std::string>& urls,
                                           std::chrono::milliseconds wait);

}  // namespace shotharbor::instance_channel
