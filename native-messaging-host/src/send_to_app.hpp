#pragma once
// Forwarding a request to the desktop program: one child process per
// request, the request on its command line, the API key on its standard
// input, its standard output as the answer.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shotharbor::native_host {

struct AppRequest {
  // "CAPTURE", "GET_STATUS" or "SET_AUTH".
  std::string type;
  // Passed as "--<name>" "<value>" pairs, in order, values unaltered.
  std::vector<std::pair<std::string, std::string>> args;
  // SET_AUTH only: written to the child's standard input as one line.
  std::optional<std::string> api_key;
};

// How long the desktop program may take per request type before it is
// killed. A capture waits for the user's selection, so it gets the longest.
struct TimeLimits {
  std::chrono::milliseconds get_status{std::chrono::seconds(10)};
  std::chrono::milliseconds set_auth{std::chrono::seconds(60)};
  std::chrono::milliseconds capture{std::chrono::minutes(10)};

  std::chrono::milliseconds for_type(const std::string& type) const;
};

// What is kept of the child's output; the rest is read and dropped, so the
// child never blocks on a full pipe.
inline constexpr std::size_t STDOUT_CAP = 1024 * 1024;
inline constexpr std::size_t STDERR_CAP = 64 * 1024;

struct SendOptions {
  std::function<std::optional<std::filesystem::path>()> find_app;
  TimeLimits limits;
};

// Runs the desktop program once for `request` and answers the JSON value it
// printed (white space or nothing is the empty object) or the error text for
// the reply: "ShotHarbor Desktop not found", "Failed to launch app: …",
// "App error: …" (its standard error, or "timed out after …"), "Invalid
// response: …".
//
// The caller ignores SIGPIPE; the child gets the default action back.
std::expected<nlohmann::json, std::string> send_to_app(const AppRequest& request, const SendOptions& options);

}  // namespace shotharbor::native_host
