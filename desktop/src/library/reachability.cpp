/*
 * Probes the network with a bare TCP connect and shares the result among threads through one
 * monitor. A caller claims the check by setting `in_flight_` under the mutex, then `run_check`
 * probes unlocked, stores the answer and wakes those waiting on `finished_`. The free functions at
 * the end all go through the same monitor, so a capture can reuse what the window's check has just
 * learned.
 */
#include "library/reachability.hpp"

#include "build_config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace shotharbor::offline_queue {

namespace {

// Takes a numeric IPv4 host only: `inet_pton` looks up no names, so a host name gives nullopt and
// `is_online` answers false.
std::optional<sockaddr_in> parse_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  unsigned port = 0;
  auto port_text = text.substr(colon + 1);
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // `from_chars` stops at the first non-digit without an error, so "80x" parses as 80 and only the
  // comparison with the text's end rejects it.
  if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;
  return address;
}

}  // namespace

std::string probe_address() {
  static const std::string address = [] {
    const char* override_address = std::getenv("SHOTHARBOR_PROBE_ADDR");
    return std::string(override_address != nullptr && *override_address != '\0' ? override_address : build::PROBE_ADDR);
  }();
  return address;
}

bool is_online(std::string_view text, std::chrono::milliseconds timeout) {
  auto address = parse_address(text);
  if (!address) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd poller{fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&poller, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t size = sizeof error;
    // A refused connection also ends the poll, so `SO_ERROR` has to tell success from failure;
    // `ready` is 0 after a time-out.
    connected = ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  close(fd);
  return connected;
}

Reachability::Reachability(std::function<bool()> check, std::chrono::milliseconds fresh_for)
    : check_(std::move(check)), fresh_for_(fresh_for) {}

Reachability::~Reachability() {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [this] { return !in_flight_ && telling_ == 0; });
}

bool Reachability::run_check() {
  // No lock while the check runs: it may take its whole time-out.
  const bool online = check_();
  std::function<void(bool)> listener;
  {
    std::lock_guard lock(mutex_);
    // An empty `answer_` differs from both values, so the first check always counts as a change,
    // even when it answers true.
    const bool changed = answer_ != online;
    answer_ = online;
    answered_at_ = Clock::now();
    in_flight_ = false;
    ++checks_done_;
    if (changed && listener_) {
      listener = listener_;
      // Raised in the same locked section that clears `in_flight_`, so the destructor never sees
      // both at rest while a listener call is still to come.
      ++telling_;
    }
    finished_.notify_all();
  }
  if (listener) {
    // Counted until it returns, so neither this monitor nor what the listener
    // uses goes away under it (a detached check at quit).
    struct Told {
      Reachability& self;
      ~Told() {
        std::lock_guard lock(self.mutex_);
        --self.telling_;
        self.finished_.notify_all();
      }
    } told{*this};
    listener(online);
  }
  return online;
}

bool Reachability::check_now() {
  std::unique_lock lock(mutex_);
  if (in_flight_) {
    const auto seen = checks_done_;
    ++waiting_;
    // Waits on the count, not on `in_flight_`: another check may have begun before this thread
    // wakes, which would keep it waiting for that one too.
    finished_.wait(lock, [&] { return checks_done_ != seen; });
    --waiting_;
    return *answer_;
  }
  in_flight_ = true;
  // `run_check` locks the mutex itself, so holding it here would deadlock.
  lock.unlock();
  return run_check();
}

bool Reachability::recent_or_check() {
  {
    std::lock_guard lock(mutex_);
    if (answer_ && Clock::now() - answered_at_ < fresh_for_) return *answer_;
  }
  return check_now();
}

bool Reachability::last_known() {
  std::lock_guard lock(mutex_);
  const bool fresh = answer_ && Clock::now() - answered_at_ < fresh_for_;
  if (!in_flight_ && !fresh) {
    // Set before the thread exists, so a second caller arriving meanwhile starts no other check.
    in_flight_ = true;
    try {
      std::thread([this] { run_check(); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the next caller tries again.
      in_flight_ = false;
    }
  }
  // A stale answer still serves: with a 5 s limit, one 6 s old is returned while its replacement
  // is being fetched.
  return answer_.value_or(true);
}

void Reachability::on_change(std::function<void(bool online)> listener) {
  std::unique_lock lock(mutex_);
  // Replaced before the wait, so a check ending meanwhile copies the new listener, not the old
  // one.
  listener_ = std::move(listener);
  finished_.wait(lock, [this] { return telling_ == 0; });
}

std::size_t Reachability::callers_waiting() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

Reachability& reachability() {
  // Never destroyed: a check may still run on its own thread at exit.
  static Reachability* monitor = new Reachability([] { return is_online(probe_address(), PROBE_TIMEOUT); });
  return *monitor;
}

bool is_online() { return reachability().check_now(); }

bool recent_or_check_online() { return reachability().recent_or_check(); }

bool last_known_online() { return reachability().last_known(); }

}  // namespace shotharbor::offline_queue
