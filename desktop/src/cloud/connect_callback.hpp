#pragma once
// Browser sign-in: an attempt opens the service's sign-in page in the default
// browser and waits for the page to hand back an API key, either by a POST to
// a small listener on 127.0.0.1 (connect_listener) or by a link of our own
// scheme, "shotharbor://connect?...", that a second launch forwards to us.
// Whichever arrives first carrying the attempt's state completes it, once; the
// key is then validated and stored by the injected `persist` (normally
// auth_store::persist_api_key). One attempt runs at a time.
//
//   auto started = connect_callback::open_connect_with_callback(app, {.persist = auth_store::persist_api_key});

#include "core/app_handle.hpp"
#include "platform/opener.hpp"
#include "platform/socket_owner.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shotharbor::connect_callback {

// What the sign-in page hands back.
struct CallbackPayload {
  std::string state;
  std::string api_key;
  // Absent: the service's built-in origin is used.
  std::optional<std::string> api_base;
  std::optional<std::string> web_base;
  bool operator==(const CallbackPayload&) const = default;
};

inline constexpr std::chrono::seconds ATTEMPT_DEADLINE{600};
// How long one connection to the listener may take to deliver its request.
inline constexpr std::chrono::seconds CONNECTION_READ_TIMEOUT{10};

inline constexpr std::string_view ALREADY_IN_PROGRESS =
    "Connect already in progress. Finish or cancel in your browser, then try again.";
inline constexpr std::string_view INVALID_SESSION = "Invalid connect session";
inline constexpr std::string_view MISSING_API_KEY = "Missing API key";
inline constexpr std::string_view CONNECT_TIMED_OUT = "Connect timed out. Try again from ShotHarbor.";

// Validates and stores a key with its two origins; fails with a text for the user.
using PersistApiKey = std::function<std::expected<void, std::string>(
    AppHandle& app, const std::string& api_key, const std::string& api_base, const std::string& web_base)>;
// Hands a URL to the browser.
using OpenPage = std::function<std::expected<void, std::string>(std::string_view url)>;
// The user at the other end of a loopback connection (platform::local_tcp_peer_owner).
using PeerOwner = std::function<std::expected<std::optional<uid_t>, std::string>(int fd)>;

struct ConnectOptions {
  PersistApiKey persist;
  OpenPage open_page = platform::open_uri;
  std::chrono::milliseconds deadline = ATTEMPT_DEADLINE;
  std::chrono::milliseconds read_timeout = CONNECTION_READ_TIMEOUT;
  PeerOwner peer_owner = platform::local_tcp_peer_owner;
};

// ---- The payload ----

// One JSON object: `state` and `apiKey` strings, `apiBase` and `webBase`
// strings or null (null: absent). A field given twice fails; other keys are
// ignored. The failure text is the reader's own and stays internal.
std::expected<CallbackPayload, std::string> parse_json_callback_payload(std::string_view body);

// An application/x-www-form-urlencoded text ("+" a space, percent escapes
// decoded): "state", "apiKey" or "api_key", "apiBase" or "api_base",
// "webBase" or "web_base", the last pair of a field winning. A base given
// with an empty value is the empty text. Never fails.
CallbackPayload parse_form_callback_payload(std::string_view body);

// By content type: JSON when it names application/json, a form when it names
// application/x-www-form-urlencoded, else JSON and then a form. Only a body
// declared as JSON can be refused.
std::expected<CallbackPayload, std::string> parse_callback_payload(std::string_view content_type,
                                                                   std::string_view body);

// The sign-in page: "/extension/connect" on the web base, any path and query
// replaced, with the query client=desktop, callback and state, form-encoded.
// Fails with the URL parser's text when the web base is not an absolute URL.
std::expected<std::string, std::string> build_connect_url(std::string_view web_base, std::string_view callback_url,
                                                          std::string_view state);

// ---- The attempt ----

// Starts an attempt: listens on 127.0.0.1 (a port the system picks), then opens
// the sign-in page. Returns once the page has been handed to the browser; the
// rest happens later. Fails with ALREADY_IN_PROGRESS while an attempt waits,
// and before opening anything when the system refuses to tell who connects.
// Call from a task: the page opener may block.
std::expected<void, std::string> open_connect_with_callback(AppHandle& app, ConnectOptions options);

// True when `url` is a sign-in link ("shotharbor://connect?..."), whatever
// then becomes of it: it completes the waiting attempt in a task when its
// state matches, and is logged and dropped otherwise. False for anything
// else, which the caller then treats as something to open. Returns at once.
bool handle_connect_deeplink(AppHandle& app, std::string_view url);

// Ends the registered attempt, if any (its listener stops), and clears the
// in-progress flag either way.
void cancel_active_connect();

// An attempt is between its start and its end.
bool connect_in_progress();
// The state of the registered attempt.
std::optional<std::string> active_connect_state();

}  // namespace shotharbor::connect_callback
