#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests: each route (method and
// path) answers as the test says — a status, headers and body, after a delay,
// or not at all — and every request received is kept for assertions.
//
//   HttpTestServer server;
//   server.route("GET", "/latest.json", {.status = 200, .body = R"({"version":"0.3.0"})"});
//   ... client calls server.url("/latest.json") ...
//   EXPECT_EQ(server.requests().at(0).header("cache-control"), "no-cache");
//
// Handlers run on the server's one thread and must not block; delays and
// stalls are timers there, so a stalled connection never holds up another.
// Every connection is answered with "Connection: close".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shotharbor::test_support {

enum class Behaviour {
  // The status line, headers and body, after the delay.
  Answer,
  // Reads the request, then never answers; the connection stays open.
  StallBeforeAnswer,
  // Sends the status line and headers (announcing the body's length), then
  // nothing more; the connection stays open.
  StallAfterHeaders,
  // Closes the connection without a byte of answer.
  DropConnection,
  // Sends the status line and headers announcing the body, then closes.
  DropAfterHeaders,
  // Sends the status line and headers (no length unless given), then
  // `flood_bytes` of "x" until the client goes, then closes.
  Flood,
  // Sends the whole answer one byte every `trickle_interval`.
  Trickle,
};

struct ScriptedAnswer {
  std::uint16_t status = 200;
  std::string body;
  // Sent as given, in order. A Content-Length given here replaces the one
  // the server would write.
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  Behaviour behaviour = Behaviour::Answer;
  // The status line's phrase; the standard one when unset.
  std::optional<std::string> reason;
  std::uint64_t flood_bytes = 0;
  std::chrono::milliseconds trickle_interval{100};
  // Read, then held unanswered until release_held(): a service that hangs
  // and later answers again.
  bool held = false;

  // A JSON answer with its Content-Type.
  static ScriptedAnswer json(std::uint16_t status, std::string body);
};

struct ReceivedRequest {
  std::string method;
  // The request target as sent: the path with its query.
  std::string target;
  // Names in lower case, values trimmed, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  // Decoded from its Content-Length or chunked framing.
  std::string body;

  std::string path() const;
  // The first value of `name` (any case).
  std::optional<std::string> header(std::string_view name) const;
};

using Handler = std::function<ScriptedAnswer(const ReceivedRequest&)>;

// The line request bodies arrive over: `bytes_per_second` of each body are
// read (in tenths of a second), and after `stop_after` bytes of a body, when
// given, nothing more is read: a line that stalls. Receive buffers are kept
// small, so the client's kernel sees the line's pace too.
struct Line {
  std::uint64_t bytes_per_second = 0;
  std::optional<std::uint64_t> stop_after;
};

class HttpTestServer {
 public:
  // Listens on 127.0.0.1 with a port the system picks, serving at once.
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // A route matches the method exactly and the path without its query. An
  // unmatched request is answered 404 with the body "no route".
  void route(std::string method, std::string path, ScriptedAnswer answer);
  void route(std::string method, std::string path, Handler handler);
  // Answers in turn; the last one repeats.
  void route_sequence(std::string method, std::string path, std::vector<ScriptedAnswer> answers);
  // Connections accepted from now on read their bodies over `line`.
  void set_line(Line line);

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // base_url() followed by `path_and_query`.
  std::string url(std::string_view path_and_query) const;

  // Requests whose head and body were read, in arrival order.
  std::vector<ReceivedRequest> requests() const;
  // Connections accepted, whether or not a request followed.
  std::size_t connection_count() const;
  // Waits, bounded, until at least `count` requests have been read.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Lets every held request go on to its answer; later ones are not held.
  void release_held();

  // Closes every connection and joins the server thread, waiting a bounded
  // time; called by the destructor.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shotharbor::test_support
