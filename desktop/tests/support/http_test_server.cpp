/*
 * Runs a small HTTP/1.1 server on one background thread, with a coroutine for each accepted
 * connection. A connection reads the head and then the body, looks up the handler by method and
 * path, records the request, runs the handler and plays out the behaviour its answer names. Test
 * threads and the server thread share routes, recorded requests, the connection count and the line
 * under one mutex, while held requests are touched on the server thread alone. Stopping ends the
 * event loop first and destroys the connections once the thread is joined. Set the line and
 * release held requests before stopping, since both use objects that stopping gives up.
 */
#include "support/http_test_server.hpp"

#include "util/http_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace shotharbor::test_support {

namespace {

using asio::ip::tcp;

// A request head larger than this is refused; bodies have no limit.
constexpr std::size_t MAX_HEAD_BYTES = 1 << 20;
// How long stop() waits for the server thread before giving up on it.
constexpr auto STOP_WAIT = std::chrono::seconds(10);

// Lowers ASCII letters alone, whatever the locale, which is enough to compare header names and
// tokens.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Lowers both sides, because a scripted answer keeps its header names as the test wrote them. The
// first match wins when a name is repeated.
std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

// Parses "METHOD target HTTP/1.1" and the header lines; false when malformed.
bool parse_head(std::string_view head, ReceivedRequest& request) {
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the method is the first 3 characters
  // and the target the 6 from index 4. The version after the second space is not checked.
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto first = line.find(' ');
  auto second = line.find(' ', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  request.method = std::string(line.substr(0, first));
  request.target = std::string(line.substr(first + 1, second - first - 1));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    // The head still carries its closing blank line, which shows up here as an empty header.
    if (header.empty()) break;
    auto colon = header.find(':');
    if (colon == std::string_view::npos) return false;
    request.headers.emplace_back(lower(trim(header.substr(0, colon))), std::string(trim(header.substr(colon + 1))));
  }
  return true;
}

// Builds the head up to and including the blank line. Without a length the client has to take the
// closing of the connection as the end of the body, which is what Flood relies on.
std::string answer_head(const ScriptedAnswer& answer, bool with_length = true) {
  std::string reason = answer.reason ? *answer.reason : std::string(http::reason_phrase(answer.status));
  // Covers a status without a known phrase as well as an empty phrase given by the test.
  if (reason.empty()) reason = "Status";
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  if (with_length && !find_header(answer.headers, "content-length")) {
    head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

ScriptedAnswer ScriptedAnswer::json(std::uint16_t status, std::string body) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.headers = {{"Content-Type", "application/json"}};
  return answer;
}

// Without a '?' find() gives npos, and substr() then keeps the whole target.
std::string ReceivedRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> ReceivedRequest::header(std::string_view name) const { return find_header(headers, name); }

// Holds the event loop, its thread and the shared state. It is separate from HttpTestServer so
// that it can be left behind whole when the thread will not stop.
class HttpTestServer::Impl {
 public:
  // The port is read and the accept loop queued before the thread starts. That lets port() go
  // without a lock, and gives run() work to wait on; with none it would return at once.
  Impl() : io_(std::make_unique<asio::io_context>()), acceptor_(std::make_unique<tcp::acceptor>(*io_)) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_->open(endpoint.protocol());
    acceptor_->bind(endpoint);
    acceptor_->listen();
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(*io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] {
      io_->run();
      // stop() waits on this flag because joining a std::thread has no time limit.
      std::lock_guard lock(mutex_);
      thread_done_ = true;
      changed_.notify_all();
    });
  }

  ~Impl() { stop(); }

  // False when the server thread had to be left running.
  bool stop() {
    // A repeated call, such as the destructor's after an explicit stop(), reports the first
    // outcome and leaves the already reset context alone.
    if (stopped_) return !leaked_;
    stopped_ = true;
    // Makes run() return once the handler in progress is done. Suspended connections are not
    // resumed; they stay as they are until the context is destroyed.
    io_->stop();
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, STOP_WAIT, [&] { return thread_done_; })) {
      // A handler that never returns: leave the thread and everything it
      // uses behind rather than hang the test run.
      std::fprintf(stderr, "HttpTestServer: server thread did not stop; leaking it\n");
      // Destroying a std::thread that is still joinable would end the whole process.
      thread_.detach();
      (void)acceptor_.release();
      (void)io_.release();
      leaked_ = true;
      return false;
    }
    lock.unlock();
    thread_.join();
    // Destroying the context closes every connection still open, stalled
    // ones included, so a waiting client sees the end at once.
    acceptor_.reset();
    // Goes after the acceptor, which refers to it, and after the join, when nothing runs on it any
    // more.
    io_.reset();
    return true;
  }

  // Registering the same method and path again replaces the earlier handler.
  void add_route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[{std::move(method), std::move(path)}] = std::move(handler);
  }

  void set_line(Line line) {
    // What the kernel takes in on its own would hide the line's pace. Set on
    // the listener, so that connections start with the small window rather
    // than have it shrink under data already on its way.
    const int bytes = 16 * 1024;
    ::setsockopt(acceptor_->native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    std::lock_guard lock(mutex_);
    line_ = line;
  }

  std::uint16_t port() const { return port_; }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  std::size_t connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

  // Posts to the server thread, so neither the flag nor the list needs a lock, and returns before
  // the requests have moved on. Cancelling merely queues each wait's completion, so no connection
  // takes itself off the list while the loop walks it.
  void release_held() {
    asio::post(*io_, [this] {
      released_ = true;
      for (auto* gate : held_) gate->cancel();
    });
  }

  // Counts from the server's start, not from this call. A request counts before its handler runs,
  // so its answer may still be outstanding when this returns.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      asio::error_code ec;
      tcp::socket socket = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // A failed accept ends the loop; connections already being served go on.
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      // A coroutine of its own lets the loop accept the next connection while this one waits.
      asio::co_spawn(acceptor_->get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  // Returns a copy, so the handler can run without the lock and a test can replace the route
  // meanwhile.
  Handler handler_for(const ReceivedRequest& request) {
    std::lock_guard lock(mutex_);
    auto found = routes_.find({request.method, request.path()});
    if (found != routes_.end()) return found->second;
    return [](const ReceivedRequest&) {
      ScriptedAnswer answer;
      answer.status = 404;
      answer.body = "no route";
      return answer;
    };
  }

  // Nothing cancels this timer, so the connection stays suspended, its socket open in the caller's
  // frame, until the context is destroyed.
  asio::awaitable<void> wait_forever(tcp::socket& socket) {
    asio::steady_timer timer(socket.get_executor(), asio::steady_timer::time_point::max());
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Reads the body into `buffer` until it holds `wanted` bytes, at the
  // line's pace; a line that stops holds the connection until the end.
  asio::awaitable<void> read_over_line(tcp::socket& socket, std::string& buffer, std::size_t wanted, const Line& line,
                                       asio::error_code& ec) {
    auto use = asio::redirect_error(asio::use_awaitable, ec);
    // A tenth of a second's worth: 1000 bytes per second gives slices of 100. Rates below 10 are
    // raised to one byte a slice, as a slice of 0 would make no progress.
    const std::size_t slice = std::max<std::size_t>(line.bytes_per_second / 10, 1);
    // Body bytes that arrived together with the head are already in the buffer and count towards
    // both limits.
    while (buffer.size() < wanted) {
      std::size_t room = std::min(slice, wanted - buffer.size());
      if (line.stop_after) {
        if (buffer.size() >= *line.stop_after) {
          co_await wait_forever(socket);
          ec = asio::error::operation_aborted;
          co_return;
        }
        // Ends the last slice exactly at the stop. With slices of 100, a stop after 250 and an
        // empty buffer, the reads are 100, 100 and 50, then the line stalls.
        room = std::min<std::size_t>(room, *line.stop_after - buffer.size());
      }
      co_await asio::async_read(socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(room), use);
      if (ec) co_return;
      asio::steady_timer pause(socket.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(use);
      if (ec) co_return;
    }
  }

  // Owns the socket, so each early return closes the connection without an answer. Requests cut
  // short or malformed are dropped this way before they are recorded.
  asio::awaitable<void> serve(tcp::socket socket) {
    asio::error_code ec;
    // Operations given this token report into `ec` instead of throwing, each overwriting the last
    // result, hence the check after each read.
    auto use = asio::redirect_error(asio::use_awaitable, ec);
    std::string buffer;
    std::optional<Line> line;
    {
      std::lock_guard lock(mutex_);
      line = line_;
    }

    // The size returned ends at the blank line, but the read may have taken in part of the body
    // too. That is why just the head is erased below.
    std::size_t head_size =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, MAX_HEAD_BYTES), "\r\n\r\n", use);
    if (ec) co_return;
    ReceivedRequest request;
    if (!parse_head(std::string_view(buffer).substr(0, head_size), request)) co_return;
    buffer.erase(0, head_size);

    // A client that sends this header may hold its body back until it sees the interim answer.
    if (lower(request.header("expect").value_or("")) == "100-continue") {
      static const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(CONTINUE), use);
      if (ec) co_return;
    }

    // Chunked framing takes precedence over a Content-Length, and the line's pace does not apply
    // to it.
    if (lower(request.header("transfer-encoding").value_or("")).find("chunked") != std::string::npos) {
      for (;;) {
        std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n", use);
        if (ec) co_return;
        std::string_view size_line = std::string_view(buffer).substr(0, n - 2);
        std::size_t chunk = 0;
        // Hexadecimal, stopping at the first other character: "1a;x" gives 26 and the extension is
        // ignored.
        std::from_chars(size_line.data(), size_line.data() + size_line.size(), chunk, 16);
        buffer.erase(0, n);
        if (chunk == 0) {
          // Trailers, up to the empty line.
          for (;;) {
            std::size_t t = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n", use);
            if (ec) co_return;
            bool last = t == 2;
            buffer.erase(0, t);
            if (last) break;
          }
          break;
        }
        // The 2 is the line break after the chunk's data. For a chunk of 5 with 3 bytes buffered,
        // 4 more are read.
        if (buffer.size() < chunk + 2) {
          co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                    asio::transfer_exactly(chunk + 2 - buffer.size()), use);
          if (ec) co_return;
        }
        request.body.append(buffer, 0, chunk);
        buffer.erase(0, chunk + 2);
      }
    } else if (auto length = request.header("content-length")) {
      std::size_t wanted = 0;
      std::from_chars(length->data(), length->data() + length->size(), wanted);
      if (line) {
        co_await read_over_line(socket, buffer, wanted, *line, ec);
        if (ec) co_return;
      } else if (buffer.size() < wanted) {
        co_await asio::async_read(socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(wanted - buffer.size()),
                                  use);
        if (ec) co_return;
      }
      request.body = buffer.substr(0, wanted);
    }

    Handler handler = handler_for(request);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so a handler that looks at the server's requests finds
      // its own among them.
      received_.push_back(request);
      changed_.notify_all();
    }

    ScriptedAnswer answer;
    try {
      // Called without the lock, which is not recursive, so a handler may use the server's own
      // methods that take it.
      answer = handler(request);
    } catch (const std::exception& e) {
      answer = ScriptedAnswer{.status = 500, .body = std::string("test handler failed: ") + e.what()};
    }

    if (answer.delay.count() > 0) {
      asio::steady_timer timer(socket.get_executor(), answer.delay);
      co_await timer.async_wait(use);
    }

    // Comes after the delay. The flag stays set once released, so later held answers pass straight
    // through.
    if (answer.held && !released_) {
      asio::steady_timer gate(socket.get_executor(), asio::steady_timer::time_point::max());
      held_.push_back(&gate);
      co_await gate.async_wait(use);
      // The list points at a timer in this coroutine's frame, so the entry must go before the
      // timer does.
      std::erase(held_, &gate);
      // The release arrives as a cancelled wait, which leaves an error in `ec`. Left there, it
      // would keep Trickle's loop from sending a single byte.
      ec.clear();
    }

    switch (answer.behaviour) {
      case Behaviour::StallBeforeAnswer:
        co_await wait_forever(socket);
        co_return;
      case Behaviour::DropConnection:
        socket.close(ec);
        co_return;
      case Behaviour::StallAfterHeaders:
      case Behaviour::DropAfterHeaders: {
        std::string head = answer_head(answer);
        co_await asio::async_write(socket, asio::buffer(head), use);
        if (answer.behaviour == Behaviour::StallAfterHeaders && !ec) co_await wait_forever(socket);
        socket.close(ec);
        co_return;
      }
      case Behaviour::Flood: {
        std::string head = answer_head(answer, false);
        co_await asio::async_write(socket, asio::buffer(head), use);
        const std::string chunk(64 * 1024, 'x');
        // A flood of 100000 bytes goes out as 65536 and then 34464. A failed write, as when the
        // client has gone, ends it early.
        for (std::uint64_t sent = 0; !ec && sent < answer.flood_bytes; sent += chunk.size()) {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), answer.flood_bytes - sent));
          co_await asio::async_write(socket, asio::buffer(chunk.data(), n), use);
        }
        socket.close(ec);
        co_return;
      }
      case Behaviour::Trickle: {
        // The head is trickled as well, so 200 bytes in total at the default interval take about
        // 20 seconds.
        const std::string whole = answer_head(answer) + answer.body;
        for (std::size_t i = 0; !ec && i < whole.size(); ++i) {
          co_await asio::async_write(socket, asio::buffer(whole.data() + i, 1), use);
          if (ec) break;
          asio::steady_timer pause(socket.get_executor(), answer.trickle_interval);
          co_await pause.async_wait(use);
        }
        socket.close(ec);
        co_return;
      }
      case Behaviour::Answer: {
        std::string whole = answer_head(answer) + answer.body;
        co_await asio::async_write(socket, asio::buffer(whole), use);
        // Marks the end of the answer while still reading. Closing with unread input can make TCP
        // reset the connection and lose answer bytes on their way. The loop below ends when the
        // client closes or the read fails.
        socket.shutdown(tcp::socket::shutdown_send, ec);
        // Let the client read to the end before the socket goes away.
        std::array<char, 256> sink{};
        while (!ec) co_await socket.async_read_some(asio::buffer(sink), use);
        socket.close(ec);
        co_return;
      }
    }
  }

  // On the server thread only: requests held until released.
  std::vector<asio::steady_timer*> held_;
  bool released_ = false;
  // Held by pointer, like the acceptor, so that stop() can let go of both without destroying them
  // under a running thread.
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
  bool leaked_ = false;

  // Guards the members declared below it; `changed_` signals a recorded request or the end of the
  // thread.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool thread_done_ = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<ReceivedRequest> received_;
  std::size_t connections_ = 0;
  std::optional<Line> line_;
};

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) {}

HttpTestServer::~HttpTestServer() {
  // A server thread that would not stop still uses its state: leave it be.
  if (!impl_->stop()) (void)impl_.release();
}

// The answer is copied into the handler and again for each request, so the route can serve any
// number of them.
void HttpTestServer::route(std::string method, std::string path, ScriptedAnswer answer) {
  impl_->add_route(std::move(method), std::move(path), [answer](const ReceivedRequest&) { return answer; });
}

void HttpTestServer::route(std::string method, std::string path, Handler handler) {
  impl_->add_route(std::move(method), std::move(path), std::move(handler));
}

void HttpTestServer::route_sequence(std::string method, std::string path, std::vector<ScriptedAnswer> answers) {
  // Shared, because handler_for() hands out copies of the handler: a counter held by value would
  // advance in the copy and each request would get the first answer. Handlers run on one thread,
  // so it needs no lock.
  auto next = std::make_shared<std::size_t>(0);
  impl_->add_route(std::move(method), std::move(path), [answers = std::move(answers), next](const ReceivedRequest&) {
    if (answers.empty()) return ScriptedAnswer{.status = 500, .body = "empty sequence"};
    // Two answers are given as 0, 1, 1 and so on. The empty case is handled first because size() -
    // 1 would wrap around.
    std::size_t index = std::min(*next, answers.size() - 1);
    ++*next;
    return answers[index];
  });
}

void HttpTestServer::set_line(Line line) { impl_->set_line(line); }

std::uint16_t HttpTestServer::port() const { return impl_->port(); }

std::string HttpTestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::string HttpTestServer::url(std::string_view path_and_query) const {
  return base_url() + std::string(path_and_query);
}

std::vector<ReceivedRequest> HttpTestServer::requests() const { return impl_->requests(); }

std::size_t HttpTestServer::connection_count() const { return impl_->connection_count(); }

bool HttpTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait_for_requests(count, timeout);
}

void HttpTestServer::release_held() { impl_->release_held(); }

// Drops the outcome; the destructor asks again and learns whether the state must be left behind.
void HttpTestServer::stop() { impl_->stop(); }

}  // namespace shotharbor::test_support
