#include "core/instance_channel.hpp"
#include "core/instance_channel_wire.hpp"

#include "core/logging.hpp"
#include "platform/paths.hpp"
#include "util/json_reader.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace shotharbor::instance_channel {

namespace fs = std::filesystem;

using namespace wire;

namespace {

constexpr const char* MODULE = "shotharbor_desktop_lib::instance_channel";
// A client sends its line as soon as it has connected; one that says nothing
// is let go soon, so idle connections cannot pile up.
constexpr auto REQUEST_WAIT = std::chrono::seconds(2);
constexpr auto ANSWER_WAIT = std::chrono::seconds(2);
// An accept that failed (no descriptors left) is tried again after a pause.
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);
// Stopping waits at most this long for a request being answered.
constexpr auto STOP_WAIT = std::chrono::seconds(10);

bool peer_is_our_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == getuid();
}

}  // namespace

using Socket = asio::local::stream_protocol::socket;
using namespace asio::experimental::awaitable_operators;

// The listening socket and its connections. They live on one strand, so the
// stop can close them all; requests are answered off it, on the runtime.
struct Server::Listener : std::enable_shared_from_this<Server::Listener> {
  Listener(asio::any_io_executor runtime, asio::any_io_executor answers, Handler answer)
      : pool(std::move(answers)), strand(asio::make_strand(runtime)), acceptor(strand), handler(std::move(answer)) {}

  asio::any_io_executor pool;
  asio::strand<asio::any_io_executor> strand;
  asio::local::stream_protocol::acceptor acceptor;
  Handler handler;
  // On the strand only.
  bool stopping = false;
  std::set<Socket*> open;
  // The accept loop and the connections still running.
  std::mutex mutex;
  std::condition_variable settled;
  int running = 0;

  // Runs `task` on the strand, counted until its coroutine has ended.
  void spawn(asio::awaitable<void> task) {
    {
      std::lock_guard lock(mutex);
      ++running;
    }
    asio::co_spawn(strand, std::move(task), [self = shared_from_this()](std::exception_ptr failure) {
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (...) {
          logging::record_panic("instance channel: " + logging::describe_current_exception());
        }
      }
      std::lock_guard lock(self->mutex);
      if (--self->running == 0) self->settled.notify_all();
    });
  }

  void stop() {
    stopping = true;
    std::error_code ignored;
    acceptor.close(ignored);
    for (Socket* socket : open) socket->close(ignored);
  }

  static asio::awaitable<void> accept_all(std::shared_ptr<Listener> self) {
    while (true) {
      auto [error, socket] = co_await self->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (self->stopping) co_return;
      if (error) {
        if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) co_return;
        logging::warn(MODULE, "instance channel accept failed", {{"error", error.message()}});
        asio::steady_timer pause(self->strand, ACCEPT_RETRY);
        co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        continue;
      }
      self->spawn(serve(self, std::move(socket)));
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<Listener> self, Socket socket) {
    self->open.insert(&socket);
    struct Forget {
      Listener& listener;
      Socket* socket;
      ~Forget() { listener.open.erase(socket); }
    } forget{*self, &socket};
    if (!peer_is_our_user(socket.native_handle())) {
      logging::warn(MODULE, "refused a connection from another user");
      co_return;
    }
    std::string data;
    asio::steady_timer deadline(self->strand, REQUEST_WAIT);
    auto read = co_await (asio::async_read_until(socket, asio::dynamic_buffer(data, MAX_MESSAGE), '\n',
                                                 asio::experimental::as_tuple(asio::use_awaitable)) ||
                          deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (read.index() != 0) co_return;  // nothing in time
    auto [read_error, length] = std::get<0>(read);
    if (read_error) co_return;
    auto request = json_object(std::string_view(data).substr(0, length - 1));
    nlohmann::json reply{{"ok", false}, {"error", "not a JSON object"}};
    if (request) {
      // The handler may block (it waits for the main thread, or for the user
      // during a capture): off the strand.
      reply = co_await asio::co_spawn(self->pool, answer(self, std::move(*request)), asio::use_awaitable);
    }
    if (self->stopping) co_return;
    const std::string text = one_line(reply);
    deadline.expires_after(ANSWER_WAIT);
    auto written =
        co_await (asio::async_write(socket, asio::buffer(text), asio::experimental::as_tuple(asio::use_awaitable)) ||
                  deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    (void)written;  // a client that does not take its answer has gone
  }

  static asio::awaitable<nlohmann::json> answer(std::shared_ptr<Listener> self, nlohmann::json request) {
    // co_spawn starts this inline when called from a pool thread, that is
    // inside the strand: hand it to the pool first, or a request that waits
    // (a capture waiting for the user) would hold up every other connection.
    co_await asio::post(self->pool, asio::use_awaitable);
    try {
      co_return self->handler(request);
    } catch (...) {
      logging::record_panic("instance channel request failed: " + logging::describe_current_exception());
    }
    co_return nlohmann::json{{"ok", false}, {"error", "the request failed"}};
  }
};

std::expected<std::unique_ptr<Server>, std::string> Server::start(const fs::path& path, asio::any_io_executor executor,
                                                                  Handler handler) {
  auto answers = executor;
  return start(path, std::move(executor), std::move(answers), std::move(handler));
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(const fs::path& path, asio::any_io_executor executor,
                                                                  asio::any_io_executor answers, Handler handler) {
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
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || listen(fd, SOMAXCONN) != 0) {
    int error = errno;
    close(fd);
    return std::unexpected(fmt::format("cannot listen on {}: {}", path.string(), os_error(error)));
  }
  auto listener = std::make_shared<Listener>(std::move(executor), std::move(answers), std::move(handler));
  std::error_code error;
  listener->acceptor.assign(asio::local::stream_protocol(), fd, error);
  if (error) {
    close(fd);
    return std::unexpected(fmt::format("cannot listen on {}: {}", path.string(), error.message()));
  }
  listener->spawn(Listener::accept_all(listener));
  return std::unique_ptr<Server>(new Server(std::move(listener), path));
}

Server::Server(std::shared_ptr<Listener> listener, fs::path path)
    : listener_(std::move(listener)), path_(std::move(path)) {}

Server::~Server() {
  asio::post(listener_->strand, [listener = listener_] { listener->stop(); });
  {
    std::unique_lock lock(listener_->mutex);
    if (!listener_->settled.wait_for(lock, STOP_WAIT, [this] { return listener_->running == 0; })) {
      logging::warn(MODULE, "instance channel stopped with a request still being answered");
    }
  }
  std::error_code ignored;
  fs::remove(path_, ignored);
}

}  // namespace shotharbor::instance_channel
