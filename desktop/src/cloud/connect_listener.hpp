#pragma once
// The loopback listener behind the sign-in's callback address
// "http://127.0.0.1:{port}/auth": a small HTTP/1.1 server that answers the
// page's CORS preflight and its POST of the key with a self-contained result
// page. It serves one request per connection, reading up to MAX_CONNECTIONS
// connections at once, each within one time limit for its whole request, and
// answers the requests one after another as they arrive whole; all without a
// thread of its own (asio on the task runtime). Only our own user's
// connections are heard: another user's is closed unread as soon as it is
// accepted (the loopback port is open to every local user, and the page's
// address with the attempt's state is on the browser's command line); of
// browsers only the sign-in page's origin. Whatever a client sends, only the
// attempt's deadline, its completion or a failure to accept ends it: a
// malformed, oversized, idle or wrongly-signed request gets its answer (or,
// idle, a closed connection) and the attempt keeps waiting.
//
// Past the deadline the port stays ours until the program ends, answering a
// late callback with the expired page, so that no other user can take the
// port over and receive the key from a page still open.
//
// Also the attempt as the listener and the deep link share it.

#include "cloud/connect_callback.hpp"

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace shotharbor::connect_callback {

inline constexpr std::size_t READ_CHUNK = 4096;
inline constexpr std::size_t HEAD_LIMIT = 65'536;
inline constexpr std::size_t BODY_LIMIT = 65'536;
// Connections read at once; a new one beyond these drops the oldest unread.
inline constexpr std::size_t MAX_CONNECTIONS = 256;
// Expired listeners that keep their port; each holds a descriptor.
inline constexpr std::size_t KEPT_EXPIRED_LISTENERS = 4;

// The page a callback gets after the attempt's deadline.
inline constexpr std::string_view SIGN_IN_EXPIRED = "Sign-in expired";
inline constexpr std::string_view SIGN_IN_EXPIRED_MESSAGE =
    "This sign-in took too long and has ended. Start again from ShotHarbor.";

// A flag that is set once; the hook registered with it runs once it is set.
class StopSignal {
 public:
  void set();
  bool is_set() const;
  // Runs at once when the signal is already set.
  void on_set(std::function<void()> hook);

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::function<void()> hook_;
};

// One sign-in attempt.
struct Attempt {
  Attempt(std::string state_text, PersistApiKey persist_key, std::string web_base_text)
      : state(std::move(state_text)), persist(std::move(persist_key)), web_base(std::move(web_base_text)) {}

  const std::string state;
  const PersistApiKey persist;
  // The web base whose page was opened: a browser's request from any other
  // origin is not the sign-in page's.
  const std::string web_base;
  // Held while a completion stores a key, so a callback and a deep link (or
  // two of either) never both store one.
  std::mutex completion;
  // Completed, cancelled or its listener ended: nothing completes it any more.
  std::atomic<bool> over{false};
  StopSignal stop;
};

// Completes `attempt` with the payload, at most once: checks the state, the
// key and the origins, stores the key with the attempt's `persist` and ends
// the attempt. A failure leaves it waiting. Blocks while the key is stored.
std::expected<void, std::string> complete_connect(AppHandle& app, Attempt& attempt, const CallbackPayload& payload);

// Called by the listener as it ends: removes the registration and clears the
// in-progress flag, but only while `attempt` is still the registered one.
void release_attempt(const std::shared_ptr<Attempt>& attempt);

struct ListenerOptions {
  std::chrono::milliseconds deadline = ATTEMPT_DEADLINE;
  std::chrono::milliseconds read_timeout = CONNECTION_READ_TIMEOUT;
  PeerOwner peer_owner = platform::local_tcp_peer_owner;
};

// The system's refusal to tell who connects, as the attempt ends with it.
std::string owner_lookup_refused(std::string_view cause);

// Asks `peer_owner` about a loopback connection of our own: fails with
// owner_lookup_refused when the system refuses the look-up, so Connect can
// say so before the browser's sign-in rather than after it.
std::expected<void, std::string> check_owner_lookup(const PeerOwner& peer_owner);

// Serves `acceptor` (bound and listening, its executor a strand of the task
// runtime) for `attempt` until the attempt completes or stops, its deadline
// passes, accepting fails or the system refuses to tell who connected; then
// releases the attempt. Past the deadline (or that refusal) it goes on
// serving the expired page on the same port until the task runtime ends or
// KEPT_EXPIRED_LISTENERS newer listeners have expired. Returns at once.
void start_callback_server(AppHandle& app, asio::ip::tcp::acceptor acceptor, std::shared_ptr<Attempt> attempt,
                           ListenerOptions options);

// "&", "<", ">" and the double quote as entities; nothing else changes.
std::string html_escape(std::string_view text);

}  // namespace shotharbor::connect_callback
