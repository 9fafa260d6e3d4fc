#pragma once
// The running instance's channel: a Unix socket in the user's runtime folder
// through which a second launch hands over what it was asked to do (open
// files or links, show the window) instead of starting a second UI.
//
// One request per connection: a JSON object on one line, answered by one
// JSON object on one line. Only processes of our own user are heard.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace shotharbor::instance_channel {

// The socket of this user's instance.
std::expected<std::filesystem::path, std::string> socket_path();

// Answers one request; runs on the channel's thread.
using Handler = std::function<nlohmann::json(const nlohmann::json& request)>;

class Server {
 public:
  // Listens on `path`, replacing a socket file left by an instance that is
  // gone. Fails when another instance answers on it or it cannot be bound.
  static std::expected<std::unique_ptr<Server>, std::string> start(const std::filesystem::path& path, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  Server(int fd, std::filesystem::path path, Handler handler);
  void serve();
  void answer(int connection);

  int fd_;
  std::filesystem::path path_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Sends one request and waits for the answer. While no instance listens yet
// (it may be starting), connecting is retried until `wait` runs out.
std::expected<nlohmann::json, std::string> send(const std::filesystem::path& path, const nlohmann::json& request,
                                                std::chrono::milliseconds wait);

}  // namespace shotharbor::instance_channel
