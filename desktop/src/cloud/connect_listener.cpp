#include "cloud/connect_listener.hpp"

#include "core/logging.hpp"
#include "core/state.hpp"
#include "core/task_runtime.hpp"
#include "platform/socket_owner.hpp"
#include "util/origins.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <exception>
#include <list>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace shotharbor::connect_callback {

namespace {

using asio::ip::tcp;

constexpr std::string_view MODULE = "shotharbor_desktop_lib::connect_callback";
constexpr std::string_view CALLBACK_PATH = "/auth";

// The result page; {heading} stands twice. Filled in one pass, so nothing a
// filled-in value holds is read as a placeholder.
constexpr std::string_view RESULT_PAGE = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{heading} — ShotHarbor</title>
<style>
  :root { color-scheme: dark; }
  * { margin: 0; padding: 0; box-sizing: border-box; }
  body {
    min-height: 100vh;
    display: flex;
    align-items: center;
    justify-content: center;
    padding: 24px;
    font-family: ui-sans-serif, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif;
    background: #0f172a;
    background-image: radial-gradient(60% 50% at 50% 0%, rgba(99, 102, 241, .18), transparent 70%);
    color: #f8fafc;
  }
  .card {
    width: 100%;
    max-width: 420px;
    padding: 40px 32px;
    text-align: center;
    background: rgba(255, 255, 255, .08);
    border: 1px solid rgba(255, 255, 255, .12);
    border-radius: 24px;
    box-shadow: 0 24px 48px rgba(0, 0, 0, .25);
    backdrop-filter: blur(20px);
    -webkit-backdrop-filter: blur(20px);
  }
  .brand {
    font-size: 13px;
    font-weight: 600;
    letter-spacing: .12em;
    text-transform: uppercase;
    color: #94a3b8;
    margin-bottom: 28px;
  }
  .brand b { color: #818cf8; font-weight: 600; }
  .badge {
    width: 64px;
    height: 64px;
    margin: 0 auto 20px;
    border-radius: 9999px;
    display: flex;
    align-items: center;
    justify-content: center;
    background: {badge};
  }
  h1 { font-size: 22px; font-weight: 600; margin-bottom: 10px; letter-spacing: -.01em; }
  p { font-size: 15px; line-height: 1.6; color: #94a3b8; }
</style>
</head>
<body>
  <main class="card">
    <div class="brand">Shot<b>Harbor</b></div>
    <div class="badge">
      <svg width="30" height="30" viewBox="0 0 24 24" fill="none" aria-hidden="true">
        <path d="{path}" stroke="{stroke}" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/>
      </svg>
    </div>
    <h1>{heading}</h1>
    <p>{message}</p>
  </main>
</body>
</html>)PAGE";

struct Look {
  std::string_view badge;
  std::string_view stroke;
  std::string_view path;
};
constexpr Look SUCCESS{"rgba(34,197,94,.15)", "#22c55e", "M5 13l4 4L19 7"};
constexpr Look FAILURE{"rgba(239,68,68,.15)", "#ef4444", "M6 6l12 12M18 6L6 18"};

// One request as the listener reads it.
struct CallbackRequest {
  std::string method;
  std::string path;
  // Empty when the request names none.
  std::string content_type;
  // Sent by browsers with a cross-origin POST; none from a plain navigation.
  std::optional<std::string> origin;
  std::string body;
};

// Why a request could not be read; `answer` says whether the client still
// gets the 400 page (it spoke, but wrongly) or only a closed connection.
struct RequestFailure {
  std::string text;
  bool answer = true;
};

struct Answer {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};

std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

std::string_view reason(unsigned status) {
  switch (status) {
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "OK";
  }
}

std::string result_page(std::string_view heading, const Look& look, std::string_view message) {
  std::string page;
  std::string_view rest = RESULT_PAGE;
  while (!rest.empty()) {
    const auto open = rest.find('{');
    page += rest.substr(0, open);
    if (open == std::string_view::npos) break;
    rest = rest.substr(open);
    const std::pair<std::string_view, std::string_view> values[] = {
        {"{heading}", heading}, {"{badge}", look.badge}, {"{stroke}", look.stroke},
        {"{path}", look.path},  {"{message}", message},
    };
    bool filled = false;
    for (const auto& [name, value] : values) {
      if (rest.starts_with(name)) {
        page += value;
        rest.remove_prefix(name.size());
        filled = true;
        break;
      }
    }
    if (!filled) {
      page += '{';
      rest.remove_prefix(1);
    }
  }
  return page;
}

Answer page_answer(unsigned status, std::string_view heading, const Look& look, std::string_view message) {
  return Answer{status, "text/html; charset=utf-8", result_page(heading, look, message)};
}

Answer failure_page(std::string_view text) { return page_answer(400, "Could not connect", FAILURE, html_escape(text)); }

Answer invalid_session_page() {
  return page_answer(403, INVALID_SESSION, FAILURE, "Return to ShotHarbor and try Connect again.");
}

Answer expired_page() { return page_answer(403, SIGN_IN_EXPIRED, FAILURE, SIGN_IN_EXPIRED_MESSAGE); }

std::string_view trim(std::string_view text) {
  constexpr std::string_view WHITESPACE = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(WHITESPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(WHITESPACE) - first + 1);
}

// An unsigned decimal with an optional leading "+"; anything else reads as 0.
std::size_t content_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The request line and the two headers we use, from a head known to be UTF-8.
CallbackRequest parse_head(std::string_view head, std::size_t& length) {
  CallbackRequest request;
  length = 0;
  std::string_view rest = head;
  const auto line_end = rest.find("\r\n");
  const std::string_view request_line = rest.substr(0, line_end);
  rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);

  std::vector<std::string_view> words;
  constexpr std::string_view SPACE = " \t\n\v\f\r";
  std::size_t at = 0;
  while (words.size() < 2) {
    at = request_line.find_first_not_of(SPACE, at);
    if (at == std::string_view::npos) break;
    const auto end = request_line.find_first_of(SPACE, at);
    words.push_back(request_line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  request.method = words.size() > 0 ? std::string(words[0]) : "GET";
  request.path = words.size() > 1 ? std::string(words[1]) : "/";

  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    for (std::string_view name : {"Content-Length:", "content-length:"}) {
      if (line.starts_with(name)) length = content_length(trim(line.substr(name.size())));
    }
    for (std::string_view name : {"Content-Type:", "content-type:"}) {
      if (line.starts_with(name)) request.content_type = std::string(trim(line.substr(name.size())));
    }
    // Matched in any letter case, as HTTP names are: a refusal must not be
    // dodged by spelling.
    constexpr std::string_view ORIGIN = "origin:";
    if (line.size() >= ORIGIN.size() && g_ascii_strncasecmp(line.data(), ORIGIN.data(), ORIGIN.size()) == 0) {
      request.origin = std::string(trim(line.substr(ORIGIN.size())));
    }
  }
  return request;
}

// One connection: its socket, and the timer that closes it when the client
// takes too long. Shared with the timer's handler, which may run after the
// connection is done with.
struct Connection {
  Connection(tcp::socket connected, const asio::any_io_executor& executor)
      : socket(std::move(connected)), timer(executor) {}

  // Closes the connection `limit` from now unless re-armed or disarmed first.
  static void arm(const std::shared_ptr<Connection>& self, std::chrono::milliseconds limit) {
    const unsigned armed = ++self->generation;
    self->timer.expires_after(limit);
    self->timer.async_wait([self, armed](std::error_code error) {
      // A handler already queued when the timer was re-armed finds a newer generation.
      if (error || self->generation != armed) return;
      self->timed_out = true;
      self->close();
    });
  }

  void disarm() {
    ++generation;
    timer.cancel();
  }

  void close() {
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  tcp::socket socket;
  asio::steady_timer timer;
  unsigned generation = 0;
  bool timed_out = false;
  // Its request has been read whole (or refused) and is being answered.
  bool answering = false;
};

void log_panic(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    logging::record_panic("connect callback listener: " + logging::describe_current_exception());
  }
}

class Server;

// Expired listeners still holding their ports, oldest first.
Locked<std::deque<std::weak_ptr<Server>>> EXPIRED_LISTENERS;

// Reads any number of connections at once, up to MAX_CONNECTIONS, each within
// its own limit, so no client can keep the page's callback from being read;
// a request read whole is answered at once, on the strand, so requests are
// handled one after another in the order they arrive whole.
//
// Past the deadline the attempt is over but the port stays ours while it is
// among the newest expired ones: the page, still open in the browser, would
// post the key to whoever bound the port next. A late callback gets the
// expired page.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(AppHandle& app, tcp::acceptor acceptor, std::shared_ptr<Attempt> attempt, ListenerOptions options)
      : app_(app),
        acceptor_(std::move(acceptor)),
        deadline_(acceptor_.get_executor()),
        retry_(acceptor_.get_executor()),
        attempt_(std::move(attempt)),
        options_(std::move(options)) {}

  // Reached without finishing only when the task runtime shut down under us;
  // the registration must still go, or no later attempt could start.
  ~Server() {
    if (!finished_) release_attempt(attempt_);
  }

  static void start(const std::shared_ptr<Server>& self) {
    // The deadline stays armed while connections are read: a client that
    // never finishes cannot keep the attempt alive.
    self->deadline_.expires_after(self->options_.deadline);
    self->deadline_.async_wait([weak = self->weak_from_this()](std::error_code error) {
      auto server = weak.lock();
      if (error || !server || server->finished_) return;
      server->deadline_passed_ = true;
      // Wakes the accept without giving the port up.
      std::error_code ignored;
      server->acceptor_.cancel(ignored);
      server->close_connections(true);
    });
    // The stop signal (a completion, a cancel, a newer attempt) is set on any
    // thread; the acceptor is ours to close only on the strand.
    self->attempt_->stop.on_set([weak = self->weak_from_this()] {
      auto server = weak.lock();
      if (!server) return;
      asio::post(server->acceptor_.get_executor(), [weak] {
        if (auto running = weak.lock(); running && !running->expired_) {
          running->stop_requested_ = true;
          running->close_acceptor();
        }
      });
    });
    asio::co_spawn(self->acceptor_.get_executor(), run(self), log_panic);
  }

 private:
  bool stopped() const { return completed_ || stop_requested_ || attempt_->stop.is_set(); }

  static asio::awaitable<void> run(std::shared_ptr<Server> self) {
    for (;;) {
      std::error_code error;
      tcp::socket socket = co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
      if (!self->expired_) {
        if (self->stopped()) {
          self->finish(std::nullopt, false);
          co_return;
        }
        if (self->deadline_passed_) {
          self->finish(std::string(CONNECT_TIMED_OUT), true);
        } else if (error) {
          self->finish(os_error_text(error), false);
          co_return;
        }
      }
      if (error) {
        if (!self->acceptor_.is_open()) co_return;
        // Out of descriptors, say: the port is kept, and accepting tried again.
        if (error != asio::error::operation_aborted) {
          self->retry_.expires_after(std::chrono::milliseconds(100));
          co_await self->retry_.async_wait(asio::redirect_error(asio::use_awaitable, error));
        }
        continue;
      }
      self->take(self, std::move(socket));
    }
  }

  void take(const std::shared_ptr<Server>& self, tcp::socket socket) {
    // Looked up at once, while the peer surely still holds its socket.
    // Another user's connection is closed unread: the loopback port is open
    // to everyone, and reading theirs would hold up ours.
    const auto owner = options_.peer_owner(socket.native_handle());
    if (!owner || *owner != ::geteuid()) {
      std::error_code ignored;
      socket.close(ignored);
      if (!owner) {
        // No connection can be told ours any more: waiting on would only
        // hold Connect off until the deadline.
        if (!expired_) finish(owner_lookup_refused(owner.error()), true);
      } else if (!expired_) {
        ++(*owner ? other_users_ : unowned_);
      }
      logging::debug(MODULE, "connect callback connection not of our user closed");
      return;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), acceptor_.get_executor());
    make_room();
    connections_.push_back(connection);
    if (expired_) {
      asio::co_spawn(acceptor_.get_executor(), serve_late(self, connection), log_panic);
    } else {
      asio::co_spawn(acceptor_.get_executor(), serve(self, connection), log_panic);
    }
  }

  // At the limit, the connection that has been reading longest goes.
  void make_room() {
    const auto reading = std::ranges::count_if(connections_, [](const auto& c) { return !c->answering; });
    if (static_cast<std::size_t>(reading) < MAX_CONNECTIONS) return;
    const auto oldest = std::ranges::find_if(connections_, [](const auto& c) { return !c->answering; });
    (*oldest)->disarm();
    (*oldest)->close();
    connections_.erase(oldest);
  }

  // Closes the connections still being read, or every one.
  void close_connections(bool answering_too) {
    std::erase_if(connections_, [&](const std::shared_ptr<Connection>& connection) {
      if (connection->answering && !answering_too) return false;
      connection->disarm();
      connection->close();
      return true;
    });
  }

  void forget(const std::shared_ptr<Connection>& connection) {
    connection->disarm();
    connection->close();
    std::erase(connections_, connection);
  }

  // Serves one connection to its end.
  static asio::awaitable<void> serve(std::shared_ptr<Server> self, std::shared_ptr<Connection> connection) {
    // One limit for the head and the body together: dripping bytes buys no time.
    Connection::arm(connection, self->options_.read_timeout);
    auto request = co_await read_request(*connection);
    connection->answering = true;
    // Dropped while it was read: to make room, or as the listener ended.
    const bool dropped = self->finished_ || !connection->socket.is_open();
    std::optional<Answer> answer;
    if (!request) {
      // Anyone on this machine can connect: a bad request ends only itself.
      logging::debug(MODULE, "connect callback request refused", {{"error", request.error().text}});
      if (request.error().answer && !dropped) answer = failure_page(request.error().text);
    } else if (!dropped) {
      // Storing the key takes as long as the service does, so it runs on the
      // blocking pool; the write gets a fresh limit after it.
      connection->disarm();
      auto [response, done] = co_await asio::co_spawn(self->app_.tasks().blocking_executor(),
                                                      respond_off_strand(self, std::move(*request)), asio::use_awaitable);
      answer = std::move(response);
      if (done) {
        self->completed_ = true;
        self->close_acceptor();
      }
    }
    if (answer && !self->deadline_passed_) {
      Connection::arm(connection, self->options_.read_timeout);
      if (auto written = co_await write_response(connection->socket, *answer); !written) {
        logging::debug(MODULE, "connect callback answer not written", {{"error", written.error()}});
      }
    }
    self->forget(connection);
  }

  // A connection after the deadline: its head says what it is; a body is
  // never read, since nothing it holds can count any more.
  static asio::awaitable<void> serve_late(std::shared_ptr<Server> self, std::shared_ptr<Connection> connection) {
    Connection::arm(connection, self->options_.read_timeout);
    auto head = co_await read_head(*connection);
    connection->answering = true;
    if (head && connection->socket.is_open()) {
      const CallbackRequest& request = head->request;
      Answer answer = request.method == "OPTIONS" ? Answer{204, "text/plain", ""}
                      : request.method == "POST" && request.path == CALLBACK_PATH
                          ? expired_page()
                          : Answer{404, "text/plain", "Not found"};
      if (co_await write_response(connection->socket, answer)) {
        // What the client still sends is let through unread until it closes:
        // closing on unread bytes would reset the connection, and a browser
        // may drop the page it has not shown yet.
        std::error_code error;
        connection->socket.shutdown(tcp::socket::shutdown_send, error);
        std::array<char, READ_CHUNK> chunk{};
        for (std::size_t drained = 0; !error && drained <= BODY_LIMIT;) {
          drained += co_await connection->socket.async_read_some(asio::buffer(chunk),
                                                                 asio::redirect_error(asio::use_awaitable, error));
        }
      }
    }
    self->forget(connection);
  }

  static asio::awaitable<std::pair<Answer, bool>> respond_off_strand(std::shared_ptr<Server> self,
                                                                     CallbackRequest request) {
    co_return self->respond(request);
  }

  std::pair<Answer, bool> respond(const CallbackRequest& request) {
    if (request.method == "OPTIONS") return {Answer{204, "text/plain", ""}, false};
    if (request.method != "POST" || request.path != CALLBACK_PATH)
      return {Answer{404, "text/plain", "Not found"}, false};
    if (request.origin && !origins::same_origin(*request.origin, attempt_->web_base)) {
      logging::debug(MODULE, "connect callback from another origin refused");
      return {invalid_session_page(), false};
    }
    // A body that does not carry the attempt's state cannot complete it, so
    // it is not read: whoever sends it has not been given the sign-in page.
    if (request.body.find(attempt_->state) == std::string::npos) return {invalid_session_page(), false};
    auto payload = parse_callback_payload(request.content_type, request.body);
    if (!payload) {
      logging::debug(MODULE, "connect callback payload refused", {{"error", payload.error()}});
      return {failure_page("Invalid connect payload"), false};
    }
    if (payload->state != attempt_->state) return {invalid_session_page(), false};
    if (auto done = complete_connect(app_, *attempt_, *payload); !done) return {failure_page(done.error()), false};
    return {
        page_answer(200, "Connected to ShotHarbor", SUCCESS, "You can close this tab and return to the desktop app."),
        true};
  }

  static std::string io_failure_text(const Connection& connection, const std::error_code& error) {
    return connection.timed_out ? std::string("Request timed out") : os_error_text(error);
  }

  // A request's head, with the bytes read after it so far as its body.
  struct Head {
    CallbackRequest request;
    std::size_t length = 0;
  };

  static asio::awaitable<std::expected<Head, RequestFailure>> read_head(Connection& connection) {
    std::string buffer;
    std::array<char, READ_CHUNK> chunk{};
    std::size_t head_end = 0;
    for (;;) {
      std::error_code error;
      const std::size_t read = co_await connection.socket.async_read_some(
          asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::eof) co_return std::unexpected(RequestFailure{"Invalid HTTP request"});
      if (error) co_return std::unexpected(RequestFailure{io_failure_text(connection, error), false});
      const std::size_t search_from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
      buffer.append(chunk.data(), read);
      if (const auto found = buffer.find("\r\n\r\n", search_from); found != std::string::npos) {
        head_end = found;
        break;
      }
      if (buffer.size() > HEAD_LIMIT) co_return std::unexpected(RequestFailure{"Request too large"});
    }
    const std::string_view head(buffer.data(), head_end);
    if (!g_utf8_validate_len(head.data(), head.size(), nullptr)) {
      co_return std::unexpected(RequestFailure{"Invalid UTF-8 headers"});
    }
    Head parsed;
    parsed.request = parse_head(head, parsed.length);
    parsed.request.body = buffer.substr(head_end + 4);
    co_return parsed;
  }

  static asio::awaitable<std::expected<CallbackRequest, RequestFailure>> read_request(Connection& connection) {
    auto head = co_await read_head(connection);
    if (!head) co_return std::unexpected(std::move(head.error()));
    CallbackRequest& request = head->request;
    std::array<char, READ_CHUNK> chunk{};
    while (request.body.size() < head->length) {
      std::error_code error;
      const std::size_t read = co_await connection.socket.async_read_some(
          asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
      // A client that closes early gets what it sent.
      if (error == asio::error::eof) break;
      if (error) co_return std::unexpected(RequestFailure{io_failure_text(connection, error), false});
      request.body.append(chunk.data(), read);
      if (request.body.size() > BODY_LIMIT) co_return std::unexpected(RequestFailure{"Request body too large"});
    }
    if (request.body.size() > head->length) request.body.resize(head->length);
    co_return std::move(request);
  }

  static asio::awaitable<std::expected<void, std::string>> write_response(tcp::socket& socket, const Answer& answer) {
    const std::string head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n"
        "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type\r\n\r\n",
        answer.status, reason(answer.status), answer.content_type, answer.body.size());
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(answer.body)};
    std::error_code error;
    co_await asio::async_write(socket, buffers, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::unexpected(os_error_text(error));
    co_return std::expected<void, std::string>{};
  }

  void close_acceptor() {
    std::error_code ignored;
    acceptor_.close(ignored);
  }

  // The attempt is over. Past its deadline the port is kept (see above).
  void finish(const std::optional<std::string>& error, bool keep_port) {
    finished_ = true;
    expired_ = keep_port;
    deadline_.cancel();
    if (!keep_port) close_acceptor();
    // An answer being written (the success page above all) is let finish.
    close_connections(false);
    release_attempt(attempt_);
    if (error) logging::warn(MODULE, "desktop connect callback server stopped", {{"error", *error}});
    if (other_users_ + unowned_ > 0) {
      logging::warn(MODULE, "connect callback connections not of our user closed",
                    {{"other_users", other_users_}, {"unowned", unowned_}});
    }
    if (keep_port) keep_expired();
  }

  // Joins the expired listeners; past the newest few, the oldest gives its
  // port up (on its own strand).
  void keep_expired() {
    std::vector<std::shared_ptr<Server>> retired;
    {
      auto kept = EXPIRED_LISTENERS.lock();
      std::erase_if(*kept, [](const std::weak_ptr<Server>& server) { return server.expired(); });
      kept->push_back(weak_from_this());
      while (kept->size() > KEPT_EXPIRED_LISTENERS) {
        if (auto oldest = kept->front().lock()) retired.push_back(std::move(oldest));
        kept->pop_front();
      }
    }
    for (auto& server : retired) {
      asio::post(server->acceptor_.get_executor(), [server] { server->retire(); });
    }
  }

  // Ends an expired listener: the accept loop ends once the acceptor is closed.
  void retire() {
    close_acceptor();
    retry_.cancel();
    close_connections(true);
  }

  AppHandle& app_;
  tcp::acceptor acceptor_;
  asio::steady_timer deadline_;
  // Between a failed accept and the next, once past the deadline.
  asio::steady_timer retry_;
  std::shared_ptr<Attempt> attempt_;
  ListenerOptions options_;
  // Being read or answered, oldest first.
  std::list<std::shared_ptr<Connection>> connections_;
  // Connections closed unread while the attempt waited: another user's, or
  // one whose socket no process held any more.
  std::size_t other_users_ = 0;
  std::size_t unowned_ = 0;
  bool deadline_passed_ = false;
  bool completed_ = false;
  bool stop_requested_ = false;
  bool finished_ = false;
  // Past the deadline: only the expired page is served.
  bool expired_ = false;
};

}  // namespace

void start_callback_server(AppHandle& app, asio::ip::tcp::acceptor acceptor, std::shared_ptr<Attempt> attempt,
                           ListenerOptions options) {
  Server::start(std::make_shared<Server>(app, std::move(acceptor), std::move(attempt), std::move(options)));
}

std::string owner_lookup_refused(std::string_view cause) {
  return fmt::format("the system refuses to tell who connects to it ({})", cause);
}

std::expected<void, std::string> check_owner_lookup(const PeerOwner& peer_owner) {
  // A connection that cannot be set up tells nothing either way; the
  // listener then finds out for itself.
  asio::io_context context;
  tcp::acceptor acceptor(context);
  tcp::socket client(context);
  std::error_code error;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol(), error);
  if (!error) acceptor.bind(loopback, error);
  if (!error) acceptor.listen(1, error);
  const tcp::endpoint bound = error ? tcp::endpoint() : acceptor.local_endpoint(error);
  if (!error) client.connect(bound, error);
  if (error) return {};
  if (auto owner = peer_owner(client.native_handle()); !owner) {
    return std::unexpected(owner_lookup_refused(owner.error()));
  }
  return {};
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace shotharbor::connect_callback
