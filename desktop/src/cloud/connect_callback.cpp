/*
 * Runs a sign-in through the browser, from opening the page to storing the API key it hands back.
 * `open_connect_with_callback` claims `CONNECT_IN_PROGRESS`, binds a loopback port, registers an
 * `Attempt` with a random state, starts the callback server and opens the page built by
 * `build_connect_url`. The answer is read from JSON, form data or a deep link, and
 * `complete_connect` accepts it only with the attempt's own state. `ACTIVE_CONNECT` holds at most
 * one attempt; success, release or cancel takes it out so that a new one can start.
 */
#include "cloud/connect_callback.hpp"

#include "cloud/connect_listener.hpp"
#include "util/origins.hpp"
#include "core/logging.hpp"
#include "core/state.hpp"
#include "core/task_runtime.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <glib.h>
#include <openssl/rand.h>
#include <asio/ip/address_v4.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <memory>
#include <system_error>
#include <utility>

namespace shotharbor::connect_callback {

namespace {

constexpr std::string_view MODULE = "shotharbor_desktop_lib::connect_callback";
constexpr std::string_view DEEPLINK_SCHEME = "shotharbor";
constexpr std::string_view DEEPLINK_HOST = "connect";
constexpr std::string_view CONNECT_PATH = "/extension/connect";

// The registered attempt, and whether one is between its start and its end.
// The flag is set before the attempt is registered and may outlive it, so a
// start is refused from its first step on.
Locked<std::shared_ptr<Attempt>> ACTIVE_CONNECT;
std::atomic<bool> CONNECT_IN_PROGRESS{false};

std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

// ---- Forms ----

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a space and "%XX" a byte; a "%" without two hex digits stays as it
// is. Bytes that are not UTF-8 become U+FFFD, as browsers decode forms.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the byte "/". The bound on `i + 2` keeps both digits inside
      // the text, so a final "%4" is copied as it stands.
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Checked only after all bytes are decoded, because one character may span several escapes. GLib
  // counts a NUL byte as invalid too, so "%00" becomes U+FFFD and cannot cut short the C string
  // copied below.
  if (g_utf8_validate_len(bytes.data(), bytes.size(), nullptr)) return bytes;
  std::unique_ptr<char, decltype(&g_free)> valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())),
                                                 &g_free);
  return valid ? std::string(valid.get()) : std::string();
}

// The serializer browsers use for form data: alphanumerics and "*-._" as
// they are, a space as "+", every other byte as upper-case "%XX".
std::string form_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // "/" is 0x2F: `byte >> 4` is 2 and `byte & 0x0F` is 15, which gives "%2F".
      out.push_back('%');
      out.push_back(HEX[byte >> 4]);
      out.push_back(HEX[byte & 0x0F]);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view WHITESPACE = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(WHITESPACE);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(WHITESPACE);
  return text.substr(first, last - first + 1);
}

// ---- Deep links ----

struct LinkParts {
  std::string scheme;  // lower case
  std::string host;    // as written
  std::string query;   // without "?" and without any fragment
};

// Just what a sign-in link needs: scheme, host and query of
// "scheme://[user@]host[:port][/path][?query][#fragment]".
std::optional<LinkParts> split_link(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  if (std::isalpha(static_cast<unsigned char>(scheme.front())) == 0) return std::nullopt;
  for (const char c : scheme) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  LinkParts parts;
  parts.scheme = ascii_lower(scheme);
  std::string_view rest = url.substr(colon + 1);
  // The fragment goes first, because a "?" after "#" belongs to the fragment and starts no query.
  const auto fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // Without "//" there is no authority and `host` stays empty, so "shotharbor:connect" does not
  // pass for a connect link.
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    // The user part must go before the port: "a:b@connect:80" becomes "connect:80" here and
    // "connect" on the next line. In the other order the cut at the first colon would leave "a".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    authority = authority.substr(0, authority.find(':'));
    parts.host = std::string(authority);
  }
  return parts;
}

// ---- The attempt ----

// A version 4 UUID in its lower-case hyphenated form.
std::expected<std::string, std::string> new_state() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(std::string("Could not make a connect session: no random bytes"));
  }
  // The masks set the version and variant bits: 0xAB in byte 6 becomes 0x0B | 0x40 = 0x4B, and
  // 0xFF in byte 8 becomes 0x3F | 0x80 = 0xBF. The other 122 bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

// `over` is set before the signal, so a hook run by `stop.set()` already finds the attempt closed.
// Callers release `ACTIVE_CONNECT` first, so that hook never runs under its lock.
void end_attempt(Attempt& attempt) {
  attempt.over = true;
  attempt.stop.set();
}

}  // namespace

// ---------------------------------------------------------------- payload

std::expected<CallbackPayload, std::string> parse_json_callback_payload(std::string_view body) {
  auto parsed = parse_json_noting_duplicates(body, BODY_LIMIT);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const nlohmann::json& value = parsed->value;
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  static constexpr std::array<std::string_view, 4> FIELDS{"state", "apiKey", "apiBase", "webBase"};
  // Only a repeat of one of the four listed names fails the body; a repeated key that nobody reads
  // is let pass.
  for (const DuplicateKey& duplicate : parsed->duplicates) {
    if (duplicate.object.empty() && std::ranges::find(FIELDS, duplicate.key) != FIELDS.end()) {
      return std::unexpected(fmt::format("duplicate field `{}`", duplicate.key));
    }
  }
  CallbackPayload payload;
  // `required` fails on a missing key and on null, while `optional` reads both as absent. A value
  // of another kind fails in either.
  auto required = [&](std::string_view key, std::string& out) -> std::expected<void, std::string> {
    const auto found = value.find(key);
    if (found == value.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!found->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
    out = found->get<std::string>();
    return {};
  };
  auto optional = [&](std::string_view key, std::optional<std::string>& out) -> std::expected<void, std::string> {
    const auto found = value.find(key);
    if (found == value.end() || found->is_null()) return {};
    if (!found->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
    out = found->get<std::string>();
    return {};
  };
  if (auto read = required("state", payload.state); !read) return std::unexpected(read.error());
  if (auto read = required("apiKey", payload.api_key); !read) return std::unexpected(read.error());
  if (auto read = optional("apiBase", payload.api_base); !read) return std::unexpected(read.error());
  if (auto read = optional("webBase", payload.web_base); !read) return std::unexpected(read.error());
  return payload;
}

// Has no failure result: unknown names are skipped, a name without "=" gets an empty value, and
// the last of several equal names wins. A missing state or key is refused later, in
// `complete_connect`.
CallbackPayload parse_form_callback_payload(std::string_view body) {
  CallbackPayload payload;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    // Without a further "&" the rest becomes empty, which ends the loop; `amp + 1` on npos would
    // wrap to 0 and read the same body again.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (name == "state") {
      payload.state = std::move(value);
    } else if (name == "apiKey" || name == "api_key") {
      payload.api_key = std::move(value);
    } else if (name == "apiBase" || name == "api_base") {
      payload.api_base = std::move(value);
    } else if (name == "webBase" || name == "web_base") {
      payload.web_base = std::move(value);
    }
  }
  return payload;
}

std::expected<CallbackPayload, std::string> parse_callback_payload(std::string_view content_type,
                                                                   std::string_view body) {
  const std::string type = ascii_lower(content_type);
  // Searched for as a substring, so a charset parameter after the type does not matter. A body
  // declared as JSON must parse as JSON; one with neither type is tried as JSON first and then
  // read as a form, which drops the JSON error.
  if (type.find("application/json") != std::string::npos) return parse_json_callback_payload(body);
  if (type.find("application/x-www-form-urlencoded") != std::string::npos) return parse_form_callback_payload(body);
  if (auto json = parse_json_callback_payload(body)) return json;
  return parse_form_callback_payload(body);
}

std::expected<std::string, std::string> build_connect_url(std::string_view web_base, std::string_view callback_url,
                                                          std::string_view state) {
  struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected(std::string("out of memory"));
  const std::string base(web_base);
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  const std::string path(CONNECT_PATH);
  // The path of `web_base` is replaced, not extended, and its query is cleared below, so the
  // inserted text can begin with its own "?".
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  char* text = nullptr;
  if (const CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &text, 0); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  std::string result(text);
  curl_free(text);
  // The query goes in as encoded here: libcurl would lower-case its escapes.
  const std::string query =
      fmt::format("?client=desktop&callback={}&state={}", form_encode(callback_url), form_encode(state));
  // The query must stand before a fragment. Without "#", `find` gives npos, the largest size, and
  // `std::min` turns that into the end of the string.
  result.insert(std::min(result.find('#'), result.size()), query);
  return result;
}

// ---------------------------------------------------------------- attempt

void StopSignal::set() {
  // The hook is moved out under the mutex and run after its release, so it may call `is_set` on
  // this signal without a deadlock. A second `set` returns early and runs nothing.
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
    hook = std::move(hook_);
  }
  if (hook) hook();
}

bool StopSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

void StopSignal::on_set(std::function<void()> hook) {
  {
    std::lock_guard lock(mutex_);
    if (!set_) {
      hook_ = std::move(hook);
      return;
    }
  }
  // The signal was already set: the hook runs at once on the caller's thread, so a stop that came
  // before the registration is not lost.
  hook();
}

std::expected<void, std::string> complete_connect(AppHandle& app, Attempt& attempt, const CallbackPayload& payload) {
  if (payload.state != attempt.state) return std::unexpected(std::string(INVALID_SESSION));
  const std::string key(trim(payload.api_key));
  if (key.empty()) return std::unexpected(std::string(MISSING_API_KEY));
  // The key goes wherever these point, so outside values must be https (or
  // loopback http); our own defaults are taken as they are.
  const AppState defaults = AppState::defaults();
  if (payload.api_base) {
    if (auto checked = origins::check_origin("apiBase", *payload.api_base); !checked) return checked;
  }
  if (payload.web_base) {
    if (auto checked = origins::check_origin("webBase", *payload.web_base); !checked) return checked;
  }
  const std::string api_base = payload.api_base.value_or(defaults.api_base);
  const std::string web_base = payload.web_base.value_or(defaults.web_base);

  // A second completion waits here for the first; once one has succeeded (or
  // the attempt ended) the others find it over.
  std::lock_guard completing(attempt.completion);
  if (attempt.over) return std::unexpected(std::string(INVALID_SESSION));
  // When storing fails, the attempt stays registered and open, so another answer with the same
  // state can still complete it.
  if (auto stored = attempt.persist(app, key, api_base, web_base); !stored) return stored;
  std::shared_ptr<Attempt> registered;
  {
    auto active = ACTIVE_CONNECT.lock();
    // `registered` keeps the attempt alive once it has left `ACTIVE_CONNECT`. It stays null when
    // the attempt was cancelled or replaced meanwhile.
    if (active->get() == &attempt) registered = std::exchange(*active, nullptr);
  }
  end_attempt(attempt);
  // A newer attempt's flag is not ours to clear.
  if (registered) CONNECT_IN_PROGRESS = false;
  return {};
}

// Unlike `end_attempt`, this does not set the stop signal. An attempt that was already replaced or
// cancelled finds itself unregistered and leaves the flag alone.
void release_attempt(const std::shared_ptr<Attempt>& attempt) {
  attempt->over = true;
  bool ours = false;
  {
    auto active = ACTIVE_CONNECT.lock();
    if (*active == attempt) {
      active->reset();
      ours = true;
    }
  }
  if (ours) CONNECT_IN_PROGRESS = false;
}

void cancel_active_connect() {
  // The lock lasts only for this statement, so `end_attempt` and its hook run outside it. The flag
  // is cleared below even when no attempt was registered.
  std::shared_ptr<Attempt> attempt = std::exchange(*ACTIVE_CONNECT.lock(), nullptr);
  if (attempt) end_attempt(*attempt);
  CONNECT_IN_PROGRESS = false;
}

bool connect_in_progress() { return CONNECT_IN_PROGRESS; }

std::optional<std::string> active_connect_state() {
  std::shared_ptr<Attempt> attempt = ACTIVE_CONNECT.snapshot();
  if (!attempt) return std::nullopt;
  return attempt->state;
}

std::expected<void, std::string> open_connect_with_callback(AppHandle& app, ConnectOptions options) {
  // `exchange` tests and claims the flag in one step, so of two simultaneous starts one is
  // refused. Until the attempt is registered, each failure below has to clear the flag itself.
  if (CONNECT_IN_PROGRESS.exchange(true)) return std::unexpected(std::string(ALREADY_IN_PROGRESS));
  // An attempt left registered without the flag: end it; the flag stays ours.
  if (std::shared_ptr<Attempt> stale = std::exchange(*ACTIVE_CONNECT.lock(), nullptr)) end_attempt(*stale);

  const std::string web_base = app.shared().app.lock()->web_base;
  auto state = new_state();
  if (!state) {
    CONNECT_IN_PROGRESS = false;
    return std::unexpected(std::move(state.error()));
  }
  // Where no connection can be told ours, no callback could ever count.
  if (auto checked = check_owner_lookup(options.peer_owner); !checked) {
    CONNECT_IN_PROGRESS = false;
    logging::warn(MODULE, "desktop connect callback server not started", {{"error", checked.error()}});
    return std::unexpected(fmt::format("Could not start connect listener: {}", checked.error()));
  }

  using asio::ip::tcp;
  // The listener's handlers run one at a time on this strand of the task runtime.
  tcp::acceptor acceptor(asio::make_strand(app.tasks().executor()));
  std::error_code error;
  // Port 0 lets the system pick a free port; `local_endpoint` then tells which one, for the
  // callback address.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    CONNECT_IN_PROGRESS = false;
    return std::unexpected(fmt::format("Could not start connect listener: {}", os_error_text(error)));
  }
  const tcp::endpoint bound = acceptor.local_endpoint(error);
  if (error) {
    CONNECT_IN_PROGRESS = false;
    return std::unexpected(os_error_text(error));
  }
  const std::string callback_url = fmt::format("http://127.0.0.1:{}/auth", bound.port());

  auto attempt = std::make_shared<Attempt>(*state, std::move(options.persist), web_base);
  // A cancel clears the flag even while a start is still on its way here, so a second start can
  // overlap the first. Whichever registers last ends the one before.
  if (std::shared_ptr<Attempt> previous = std::exchange(*ACTIVE_CONNECT.lock(), attempt)) end_attempt(*previous);
  // Started before the page opens, so that a quick answer finds the server set up. From here on a
  // failure goes through `cancel_active_connect`, which also takes the attempt out and sets its
  // stop signal.
  start_callback_server(app, std::move(acceptor), attempt,
                        ListenerOptions{.deadline = options.deadline,
                                        .read_timeout = options.read_timeout,
                                        .peer_owner = std::move(options.peer_owner)});

  auto page = build_connect_url(web_base, callback_url, *state);
  if (!page) {
    cancel_active_connect();
    return std::unexpected(std::move(page.error()));
  }
  if (auto opened = options.open_page(*page); !opened) {
    cancel_active_connect();
    return opened;
  }
  return {};
}

bool handle_connect_deeplink(AppHandle& app, std::string_view url) {
  const auto link = split_link(url);
  // False means that this is no connect link; a connect link gives true even when no attempt is
  // there to complete. The scheme was lower-cased but the host was not, so "Connect" does not
  // match.
  if (!link || link->scheme != DEEPLINK_SCHEME || link->host != DEEPLINK_HOST) return false;
  CallbackPayload payload = parse_form_callback_payload(link->query);
  std::shared_ptr<Attempt> attempt = ACTIVE_CONNECT.snapshot();
  if (!attempt) {
    logging::warn(MODULE, "Ignored shotharbor:// connect deeplink without an active desktop connect session");
    return true;
  }
  // Completion can wait on another one and on `persist`, so it runs as a task. The task keeps its
  // own share of the attempt, since `complete_connect` takes only a reference; `app` is captured
  // by reference and must outlive the task.
  app.tasks().spawn("connect-deeplink", [&app, attempt = std::move(attempt), payload = std::move(payload)] {
    if (auto completed = complete_connect(app, *attempt, payload); !completed) {
      logging::warn(MODULE, "desktop connect deeplink failed", {{"error", completed.error()}});
    }
  });
  return true;
}

}  // namespace shotharbor::connect_callback
