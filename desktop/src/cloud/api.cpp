/*
 * Talks to the service over HTTP and turns each answer into a value or an ApiError. A call builds
 * its URL and goes through exchange(), which sets the bounds and sorts the failures;
 * success_body() then parts 2xx bodies from error statuses, and decoded() or new_item_id() reads
 * the JSON. A creation whose 2xx answer is lost counts as done with an empty id, since a retry
 * would store the item twice. Uploads stream their base64 through CaptureFileBody instead of
 * building the whole body first. The functions keep no state of their own between calls.
 */
#include "cloud/api.hpp"

#include "core/logging.hpp"
#include "util/os_error.hpp"

#include "build_config.hpp"

#include <fcntl.h>
#include <glib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace shotharbor::api {

namespace {

constexpr std::string_view MODULE = "shotharbor_desktop_lib::api";
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Works on ASCII letters alone, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Still a view into the caller's text, valid only as long as that is; text of nothing but blanks
  // comes back empty.
  return text;
}

using util::os_error_text;

// Written without a scheme, as the texts that name them read.
std::string billing_page() { return fmt::format("{}/billing", build::WEB_DOMAIN); }
std::string download_page() { return fmt::format("{}/download/desktop", build::WEB_DOMAIN); }

}  // namespace

// ---------------------------------------------------------------- ApiError

ApiError ApiError::request(std::string description, std::string cause) {
  // exchange() sets cut_by_bound and delivered afterwards where they apply, because it knows how
  // far the request got.
  return ApiError{ApiErrorKind::Request, std::move(description), 0, std::move(cause), false};
}
ApiError ApiError::api(std::string message) { return ApiError{ApiErrorKind::Api, std::move(message), 0, {}}; }
ApiError ApiError::unauthorized() { return ApiError{ApiErrorKind::Unauthorized, {}, 0, {}}; }
ApiError ApiError::forbidden(std::string message) {
  return ApiError{ApiErrorKind::Forbidden, std::move(message), 0, {}};
}
ApiError ApiError::rate_limited(std::uint64_t seconds) { return ApiError{ApiErrorKind::RateLimited, {}, seconds, {}}; }
ApiError ApiError::upgrade_required() { return ApiError{ApiErrorKind::UpgradeRequired, {}, 0, {}}; }

// Neither this text nor that of user_message() includes `cause`, so a caller who wants the
// underlying reason must read that field itself.
std::string ApiError::to_string() const {
  switch (kind) {
    case ApiErrorKind::Request:
      return fmt::format("HTTP request failed: {}", message);
    case ApiErrorKind::Api:
      return fmt::format("API error: {}", message);
    case ApiErrorKind::Unauthorized:
      return "Unauthorized \u2014 reconnect your account";
    case ApiErrorKind::Forbidden:
      return fmt::format("Forbidden: {}", message);
    case ApiErrorKind::RateLimited:
      return fmt::format("Rate limited \u2014 try again in {} seconds", retry_after_secs);
    case ApiErrorKind::UpgradeRequired:
      return "Upgrade required \u2014 download the latest ShotHarbor";
  }
  // Reached only when `kind` matches none of the cases. Without a default label, the compiler can
  // warn about an enumerator that is not handled.
  return message;
}

std::string user_message(const ApiError& error) {
  switch (error.kind) {
    case ApiErrorKind::Request:
      return fmt::format("Network error: {}", error.message);
    case ApiErrorKind::Api:
      return error.message;
    case ApiErrorKind::Unauthorized:
      return "Session expired. Open Settings and reconnect your API key.";
    case ApiErrorKind::Forbidden: {
      // Full Unicode lower-casing: the service may write "PLAN" or "Tier".
      gchar* valid = g_utf8_make_valid(error.message.data(), static_cast<gssize>(error.message.size()));
      // g_utf8_strdown() needs valid UTF-8, hence the repair first. A message such as "Your PLAN
      // is full" becomes "your plan is full" and matches "plan", so the user gets the upgrade
      // text, which still quotes the message as it was sent.
      gchar* lowered = g_utf8_strdown(valid, -1);
      const std::string_view lower(lowered);
      const bool plan_limit =
          lower.find("tier") != std::string_view::npos || lower.find("plan") != std::string_view::npos;
      // `lower` points into this buffer, so the search has to be finished before it is freed.
      g_free(lowered);
      g_free(valid);
      if (plan_limit) return fmt::format("Plan limit reached: {}. Upgrade at {}.", error.message, billing_page());
      return fmt::format("Request blocked: {}", error.message);
    }
    case ApiErrorKind::RateLimited:
      return fmt::format("Rate limited \u2014 try again in {} seconds.", error.retry_after_secs);
    case ApiErrorKind::UpgradeRequired:
      return fmt::format("This version is no longer supported. Download the latest app from {}.", download_page());
  }
  return error.message;
}

// ---------------------------------------------------------------- error answers

namespace {

// The charset parameter of a Content-Type value, lower-cased, or empty.
std::string charset_of(std::string_view content_type) {
  // For `text/html; Charset="UTF-8"` the part before the semicolon holds a slash, the parameter
  // name lower-cases to "charset", the quotes come off and the result is "utf-8". The first
  // charset parameter wins.
  std::size_t semicolon = content_type.find(';');
  // With no semicolon, substr() takes the whole value. A value without a slash is not a media
  // type, so its parameters are ignored and the charset stays unknown.
  if (trim(content_type.substr(0, semicolon)).find('/') == std::string_view::npos) return {};
  while (semicolon != std::string_view::npos) {
    content_type.remove_prefix(semicolon + 1);
    // Found before either `continue` below, so a skipped parameter still moves the loop on, and
    // the last one ends it.
    semicolon = content_type.find(';');
    std::string_view parameter = trim(content_type.substr(0, semicolon));
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (ascii_lowered(trim(parameter.substr(0, equals))) != "charset") continue;
    std::string_view value = trim(parameter.substr(equals + 1));
    // The length test matters for a value that is one lone quote, which is both front and back.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return ascii_lowered(trim(value));
  }
  return {};
}

std::string utf8_text(std::string_view bytes) {
  // Given a length, GLib treats a NUL byte as invalid too and replaces it, so building the string
  // from the C pointer does not cut the text short.
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// Decodes two bytes at a time and joins surrogate pairs. Little-endian 3D D8 00 DE gives the units
// D83D and DE00, and 0x10000 + (0x3D << 10) + 0x200 is U+1F600. Damaged input does not fail: it
// yields U+FFFD in place of what cannot be decoded.
std::string utf16_text(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (a << 8U) | b : (b << 8U) | a;
  };
  auto append = [&](std::uint32_t code_point) {
    std::array<gchar, 6> buffer{};
    const gint length = g_unichar_to_utf8(code_point, buffer.data());
    out.append(buffer.data(), static_cast<std::size_t>(length));
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    const std::uint32_t first = unit(i);
    i += 2;
    // `i` already stands on the second unit here. It moves past that unit only when the pair is
    // complete; otherwise the unit is decoded on its own in the next turn, and just the lone
    // surrogate is replaced.
    if (first >= 0xD800 && first <= 0xDBFF && i + 1 < bytes.size()) {
      const std::uint32_t second = unit(i);
      if (second >= 0xDC00 && second <= 0xDFFF) {
        i += 2;
        append(0x10000 + ((first - 0xD800) << 10U) + (second - 0xDC00));
        continue;
      }
    }
    if (first >= 0xD800 && first <= 0xDFFF) {
      out += REPLACEMENT;
    } else {
      append(first);
    }
  }
  // An odd byte at the end is half a unit and becomes one U+FFFD.
  if (i < bytes.size()) out += REPLACEMENT;
  return out;
}

// Any other charset the system's converter knows; each byte it cannot
// decode becomes one U+FFFD.
std::optional<std::string> converted_text(std::string_view bytes, const std::string& charset) {
  GIConv converter = g_iconv_open("UTF-8", charset.c_str());
  // The converter does not know the name; body_text() then falls back to UTF-8.
  if (converter == reinterpret_cast<GIConv>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() * 2);
  std::array<gchar, 4096> buffer{};
  // iconv's interface takes a non-const pointer, but it only moves the pointer and does not write
  // to the input.
  auto* in = const_cast<gchar*>(bytes.data());
  gsize in_left = bytes.size();
  // Each turn converts as much as fits the buffer, and g_iconv() moves `in` and `in_left` past
  // what it used. E2BIG only means that the buffer was full, so the next turn carries on with an
  // empty one.
  while (in_left > 0) {
    gchar* write = buffer.data();
    gsize write_left = buffer.size();
    const gsize result = g_iconv(converter, &in, &in_left, &write, &write_left);
    // Saved at once, because the append below may allocate and change errno.
    const int error = errno;
    out.append(buffer.data(), buffer.size() - write_left);
    if (result == static_cast<gsize>(-1) && error != E2BIG) {
      // An invalid byte or a sequence cut off at the end comes here. Stepping over one byte
      // guarantees progress, and the call with null arguments puts the converter back in its
      // initial state before it goes on.
      out += REPLACEMENT;
      ++in;
      --in_left;
      g_iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
  }
  // A null input asks the converter for what it still holds, such as the closing shift sequence of
  // a stateful encoding.
  gchar* write = buffer.data();
  gsize write_left = buffer.size();
  g_iconv(converter, nullptr, nullptr, &write, &write_left);
  out.append(buffer.data(), buffer.size() - write_left);
  g_iconv_close(converter);
  return out;
}

// The body as text, the way a browser would read it.
std::string body_text(const http::Response& response) {
  // A byte-order mark outranks the charset in the header and is itself left out of the text, so
  // these tests must come first.
  std::string_view bytes = response.body;
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8_text(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return utf16_text(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return utf16_text(bytes.substr(2), true);

  const std::string charset = charset_of(response.header("content-type").value_or(""));
  static constexpr std::array<std::string_view, 3> UTF8 = {"utf-8", "utf8", "unicode-1-1-utf-8"};
  // Plain "utf-16" is read as little-endian; a big-endian body with a mark has already been taken
  // above.
  static constexpr std::array<std::string_view, 4> UTF16LE = {"utf-16", "utf-16le", "ucs-2", "unicode"};
  static constexpr std::array<std::string_view, 10> LATIN = {
      "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1", "us-ascii", "ascii", "cp1252", "windows-1252", "cp819"};
  // An answer without a Content-Type, or without a charset in it, is taken as UTF-8.
  if (charset.empty() || std::ranges::find(UTF8, charset) != UTF8.end()) return utf8_text(bytes);
  if (std::ranges::find(UTF16LE, charset) != UTF16LE.end()) return utf16_text(bytes, false);
  if (charset == "utf-16be") return utf16_text(bytes, true);
  // Browsers read the Latin-1 names as Windows-1252.
  const bool latin = std::ranges::find(LATIN, charset) != LATIN.end();
  if (auto text = converted_text(bytes, latin ? "WINDOWS-1252" : charset)) return *text;
  return utf8_text(bytes);
}

}  // namespace

// The status decides the kind of error. For 401, 426 and 429 the body is not looked at; for the
// others it may supply the message. A 403 without a readable message says "Forbidden", and a 500
// without one falls back to "HTTP " and the status text.
ApiError map_http_status(std::uint16_t status, std::string_view body) {
  if (status == 401) return ApiError::unauthorized();
  if (status == 426) return ApiError::upgrade_required();
  // The headers are not known here, so the wait is the default one; fetch_capabilities() handles
  // its own 429 for that reason.
  if (status == 429) return ApiError::rate_limited(DEFAULT_RETRY_AFTER_SECS);
  std::optional<std::string> message;
  if (auto decoded = decode_error_response(body)) message = std::move(decoded->error);
  if (status == 403) return ApiError::forbidden(message.value_or("Forbidden"));
  return ApiError::api(message ? std::move(*message) : fmt::format("HTTP {}", http::status_text(status)));
}

ApiError error_from_response(http::Response response) { return map_http_status(response.status, body_text(response)); }

// Accepts a whole number of seconds and answers the default for everything else: "120" gives 120
// and "+5" gives 5, while "-1", "1.5", an HTTP date and an empty value give the default. Zero is
// kept as zero.
std::uint64_t retry_after_seconds(std::optional<std::string_view> value) {
  if (!value) return DEFAULT_RETRY_AFTER_SECS;
  const bool visible = std::ranges::all_of(*value, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
  if (!visible) return DEFAULT_RETRY_AFTER_SECS;
  std::string_view digits = *value;
  // from_chars() does not accept a plus sign. Just one is dropped, so "++5" still fails the digit
  // test.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return DEFAULT_RETRY_AFTER_SECS;
  }
  std::uint64_t seconds = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // All characters are digits by now, so what fails here is a number too large for 64 bits, such
  // as 18446744073709551616.
  if (error != std::errc() || end != digits.data() + digits.size()) return DEFAULT_RETRY_AFTER_SECS;
  return seconds;
}

// ---------------------------------------------------------------- the request sequence

namespace {

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// `path` goes in unescaped and may carry a query, as "context?limit=20" does. A caller that puts
// outside text into it must escape that text first, as delete_item() does with path_segment().
std::string endpoint(const std::string& api_base, std::string_view path) {
  return fmt::format("{}/api/v1/{}", api_base, path);
}

std::string_view answer_failure_text(http::BodyFailure failure) {
  switch (failure) {
    case http::BodyFailure::TooLarge:
      return ANSWER_TOO_LARGE;
    case http::BodyFailure::Stalled:
      return ANSWER_STALLED;
    case http::BodyFailure::CutOff:
      break;
  }
  // Shared by CutOff and by a value that none of the cases name.
  return ANSWER_CUT_OFF;
}

// Sends one request. A failure before an answer is a Request error; a non-2xx
// answer whose body then fails to arrive is still that status's error, a 2xx
// one a Request error marked delivered.
std::expected<http::Response, ApiError> exchange(std::string method, std::string url, const std::string& api_key,
                                                 http::Body body, const Timeouts& timeouts) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  // Refused by the client, before any connection, when the key holds a
  // control character: it would add lines to the request.
  request.headers.push_back({"Authorization", "Bearer " + api_key});
  // monostate stands for "no body", which is what the GET and DELETE calls pass; the bodies sent
  // here are all JSON, whether a string or a stream.
  if (!std::holds_alternative<std::monostate>(body)) request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  request.connect_timeout = timeouts.connect;
  request.stall_timeout = timeouts.stall;
  request.stall_bytes = STALL_BYTES;
  request.answer_timeout = timeouts.answer;
  request.max_response_body = MAX_ANSWER_BYTES;

  auto response = http::send(request);
  // An answer of whatever status is returned as a success of the exchange. Judging the status is
  // left to the callers, which lets delete_item() and fetch_capabilities() look at it first.
  if (response) return std::move(*response);
  const http::Error& error = response.error();
  switch (error.kind) {
    case http::ErrorKind::Client:
    case http::ErrorKind::Builder:
      return std::unexpected(ApiError::request(std::string(BUILDER_ERROR), error.message));
    case http::ErrorKind::Transport: {
      auto failure = ApiError::request(fmt::format("error sending request for url ({})", request.url), error.message);
      // Lets a caller tell a request ended by the stall or answer bound from other transport
      // failures.
      failure.cut_by_bound = error.bound == http::Bound::Stall || error.bound == http::Bound::Answer;
      return std::unexpected(std::move(failure));
    }
    case http::ErrorKind::Body: {
      // The empty body stands in for the one that did not arrive, so the status alone picks the
      // error: a 401 is still Unauthorized.
      if (error.status && !is_success(*error.status)) return std::unexpected(map_http_status(*error.status, ""));
      auto failure = ApiError::request(std::string(answer_failure_text(error.body_failure)), error.message);
      // Marks that the service has already answered the request. new_item_id() and delete_item()
      // read this as done; for the other calls it remains an ordinary Request error.
      failure.delivered = true;
      return std::unexpected(std::move(failure));
    }
  }
  return std::unexpected(ApiError::request(std::string(BUILDER_ERROR), error.message));
}

// The body of a success answer, or the error of any other.
std::expected<std::string, ApiError> success_body(std::expected<http::Response, ApiError> response) {
  // The error passes through untouched, because new_item_id() depends on its delivered mark.
  if (!response) return std::unexpected(std::move(response.error()));
  // Everything outside 200 to 299 is an error, including a 3xx that gets this far.
  if (!is_success(response->status)) return std::unexpected(error_from_response(std::move(*response)));
  return std::move(response->body);
}

// Compact JSON; text that is not UTF-8 (a file name from disk) is sent with
// U+FFFD in place of the bad bytes rather than failing the upload.
std::string compact(const nlohmann::ordered_json& value) {
  // An indent of -1 puts everything on one line without spaces, which send_capture_file() relies
  // on when it trims characters off the ends. The default error handler would throw on invalid
  // UTF-8.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The id a 2xx answer names. The status alone says the item is stored: an
// answer that is lost, or is not the JSON we expect (a proxy's HTML page, an
// empty body), leaves its id unknown, and sending it again would store it
// twice.
std::expected<std::string, ApiError> new_item_id(std::expected<std::string, ApiError> body) {
  // Passes on only errors that leave the item not known to be stored. A 500 comes back as an
  // error, a 200 with a readable id gives that id, and a 200 with an HTML page gives an empty
  // string, so callers must take an empty id as success.
  if (!body && !body.error().delivered) return std::unexpected(std::move(body.error()));
  std::string message;
  std::string cause;
  if (body) {
    auto decoded = decode_capture_file_response(*body);
    if (decoded) return std::move(decoded->id);
    message = DECODE_ERROR;
    cause = std::move(decoded.error());
  } else {
    message = std::move(body.error().message);
    cause = std::move(body.error().cause);
  }
  // The caller sees a success here, so the log is where the reason can still be found.
  logging::warn(MODULE, "item stored, but the service's answer could not be read",
                {{"message", message}, {"cause", cause}});
  return std::string();
}

// Runs a decoder over a success body; T follows from the decoder that is passed. Unlike
// new_item_id(), it reports an unreadable 2xx answer as an error: the callers only fetch data, so
// asking again stores nothing twice.
template <class T>
std::expected<T, ApiError> decoded(std::expected<std::string, ApiError> body,
                                   std::expected<T, std::string> (*decode)(std::string_view)) {
  if (!body) return std::unexpected(std::move(body.error()));
  auto value = decode(*body);
  if (!value) return std::unexpected(ApiError::request(std::string(DECODE_ERROR), value.error()));
  return std::move(*value);
}

// One path segment: only unreserved characters stay as they are, and a
// segment of dots is escaped too, so an id can never climb out of items/.
std::string path_segment(std::string_view text) {
  // ".." becomes "%2E%2E", while "a/b.c" becomes "a%2Fb.c" because its dot is not alone. Empty
  // text gives an empty segment, which delete_item() rules out beforehand.
  const bool only_dots = std::ranges::all_of(text, [](char c) { return c == '.'; });
  std::string out;
  for (char c : text) {
    // Plain char may be signed; as an unsigned value, the bytes C3 A9 come out as "%C3%A9" and not
    // as negative numbers.
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                            u == '_' || u == '~' || (u == '.' && !only_dots);
    if (unreserved) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, ApiError> get_json(const std::string& api_base, const std::string& api_key,
                                              std::string_view path, const Timeouts& timeouts) {
  return success_body(exchange("GET", endpoint(api_base, path), api_key, std::monostate{}, timeouts));
}

// Returns the raw body of a 2xx answer. A caller that creates something should pass the result
// through new_item_id(), as the two item calls below do, so that a lost answer is not mistaken for
// a failed request.
std::expected<std::string, ApiError> post_json(const std::string& api_base, const std::string& api_key,
                                               std::string_view path, const nlohmann::ordered_json& body,
                                               const Timeouts& timeouts) {
  return success_body(exchange("POST", endpoint(api_base, path), api_key, compact(body), timeouts));
}

// ---------------------------------------------------------------- items

namespace {

// The keys keep the order in which they are added. An absent source_url or content_text is left
// out altogether, unlike in the capture-file request, which always sends source_url as null.
nlohmann::ordered_json create_item_request(std::string_view type, const std::string& title,
                                           const std::optional<std::string>& source_url,
                                           const std::optional<std::string>& content_text, bool is_private) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["type"] = type;
  body["title"] = title;
  if (source_url) body["source_url"] = *source_url;
  if (content_text) body["content_text"] = *content_text;
  body["is_private"] = is_private;
  return body;
}

}  // namespace

// An empty string as the result means that the link was stored but its id is unknown. The same
// holds for create_text_item() and the uploads.
std::expected<std::string, ApiError> create_link_item(const std::string& api_base, const std::string& api_key,
                                                      const std::string& url, const std::string& title, bool is_private,
                                                      const Timeouts& timeouts) {
  return new_item_id(post_json(api_base, api_key, "items",
                               create_item_request("link", title, url, std::nullopt, is_private), timeouts));
}

std::expected<std::string, ApiError> create_text_item(const std::string& api_base, const std::string& api_key,
                                                      const std::string& content, const std::string& title,
                                                      bool is_private, const Timeouts& timeouts) {
  return new_item_id(post_json(api_base, api_key, "items",
                               create_item_request("text", title, std::nullopt, content, is_private), timeouts));
}

std::expected<void, ApiError> delete_item(const std::string& api_base, const std::string& api_key,
                                          const std::string& item_id, const Timeouts& timeouts) {
  // "items/" alone would name the whole collection.
  if (item_id.empty()) return std::unexpected(ApiError::request(std::string(BUILDER_ERROR), "empty item id"));
  // Uses exchange() directly, because success_body() would turn a 404 into an error before it
  // could be accepted below.
  auto response =
      exchange("DELETE", endpoint(api_base, "items/" + path_segment(item_id)), api_key, std::monostate{}, timeouts);
  // The service answered and only the body was lost, which holds nothing that is needed here.
  if (!response && response.error().delivered) return {};
  if (!response) return std::unexpected(std::move(response.error()));
  // An item the service no longer knows is as good as deleted.
  if (is_success(response->status) || response->status == 404) return {};
  return std::unexpected(error_from_response(std::move(*response)));
}

// ---------------------------------------------------------------- library views

std::expected<CapabilitiesResponse, ApiError> fetch_capabilities(const std::string& api_base,
                                                                 const std::string& api_key, const Timeouts& timeouts) {
  auto response = exchange("GET", endpoint(api_base, "capabilities"), api_key, std::monostate{}, timeouts);
  // Only here does the service's own retry-after count.
  if (response && response->status == 429) {
    return std::unexpected(ApiError::rate_limited(retry_after_seconds(response->header("retry-after"))));
  }
  return decoded(success_body(std::move(response)), &decode_capabilities_response);
}

std::expected<std::vector<HistoryItem>, ApiError> get_recent_items(const std::string& api_base,
                                                                   const std::string& api_key, std::uint32_t limit,
                                                                   const Timeouts& timeouts) {
  auto context =
      decoded(get_json(api_base, api_key, fmt::format("context?limit={}", limit), timeouts), &decode_context_response);
  // A failed request or an unreadable answer is returned as an error, so an empty list means that
  // the service named no items.
  if (!context) return std::unexpected(std::move(context.error()));
  std::vector<HistoryItem> items;
  items.reserve(context->items.size());
  for (const ContextItem& item : context->items) items.push_back(to_history_item(item));
  return items;
}

std::expected<LibraryStats, ApiError> get_library_stats(const std::string& api_base, const std::string& api_key,
                                                        const Timeouts& timeouts) {
  auto stats = decoded(get_json(api_base, api_key, "stats", timeouts), &decode_stats_response);
  if (!stats) return std::unexpected(std::move(stats.error()));
  return to_library_stats(*stats);
}

// ---------------------------------------------------------------- uploads

namespace {

// Owns one descriptor and closes it exactly once, which is why copying is ruled out. A negative
// value from a failed open() may be stored and is not closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The bytes of an upload, read in pieces from memory or from a file.
class ContentReader {
 public:
  static std::expected<ContentReader, std::string> open(const UploadContent& content) {
    // Only a view is kept, so the caller's bytes must stay alive and unchanged until the request
    // is over.
    if (const auto* bytes = std::get_if<std::string_view>(&content)) return ContentReader(*bytes);
    const auto& path = std::get<FileContent>(content).path;
    // Non-blocking only so that opening a FIFO cannot hang; it is refused below.
    auto fd = std::make_shared<FileDescriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd->get() < 0) return std::unexpected(os_error_text(errno));
    struct stat info {};
    // The error text is made before `fd` goes out of scope, so the close() in its destructor
    // cannot replace errno.
    if (::fstat(fd->get(), &info) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected("not a regular file");
    // The size is fixed from here on and the announced body length is computed from it; bytes
    // added to the file later are not sent.
    return ContentReader(std::move(fd), static_cast<std::uint64_t>(info.st_size));
  }

  std::uint64_t size() const { return size_; }

  // Exactly `count` bytes from `offset`; a file that has become shorter since
  // it was opened fails rather than sending a body that no longer matches.
  std::expected<void, std::string> read(std::uint64_t offset, unsigned char* out, std::size_t count) const {
    // No descriptor means the content is in memory. The copy checks no bounds, so `offset` +
    // `count` must not exceed size(); next_piece() ensures this by asking for no more than is
    // left.
    if (!fd_) {
      std::memcpy(out, memory_.data() + offset, count);
      return {};
    }
    std::size_t done = 0;
    while (done < count) {
      // pread() takes its position as an argument and leaves the file's own offset alone, so a
      // rewind needs no seek. It may return less than asked, hence the loop.
      const ssize_t n = ::pread(fd_->get(), out + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return std::unexpected(os_error_text(errno));
      // Without this, a file cut short would keep returning 0 and the loop would not end.
      if (n == 0) return std::unexpected("the file became shorter while it was being sent");
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  explicit ContentReader(std::string_view memory) : memory_(memory), size_(memory.size()) {}
  ContentReader(std::shared_ptr<FileDescriptor> fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

  // Shared, so that the reader can be moved about while the descriptor closes with its last owner.
  // Null for content in memory.
  std::shared_ptr<FileDescriptor> fd_;
  std::string_view memory_;
  std::uint64_t size_ = 0;
};

// Each started group of 3 bytes becomes 4 characters, padding included: 0 gives 0, 1 gives 4, 3
// gives 4 and 4 gives 8.
std::uint64_t base64_length(std::uint64_t bytes) { return (bytes + 2) / 3 * 4; }

// The capture-file body as libcurl pulls it: the JSON text up to the opening
// quote of `content_base64`, the base64 of the content a piece at a time,
// then the rest of the JSON text. Memory stays at two small buffers however
// large the file.
class CaptureFileBody {
 public:
  // A multiple of 3, so only the last piece can need padding.
  static constexpr std::size_t PIECE = 3 * 64 * 1024;

  CaptureFileBody(std::string prefix, ContentReader content, std::string suffix)
      : prefix_(std::move(prefix)), suffix_(std::move(suffix)), content_(std::move(content)) {}

  // Must match what read() produces to the byte, since it is announced before the first piece is
  // read. A prefix of 60, a content of 4 and a suffix of 50 bytes make 60 + 8 + 50 = 118.
  std::uint64_t size() const { return prefix_.size() + base64_length(content_.size()) + suffix_.size(); }

  // Fills `out` from as many runs as it takes, so one call may cross from the prefix into the
  // content. It returns less than `room` only at the end of the body, and 0 once nothing is left.
  // If reading the content fails, the whole call fails, even when some bytes were already copied.
  std::expected<std::size_t, std::string> read(char* out, std::size_t room) {
    std::size_t written = 0;
    while (written < room) {
      if (pending_.empty() && !next_piece()) return std::unexpected(failure_);
      // An empty run means the end of the body, so the prefix and suffix must never be empty;
      // send_capture_file() always puts text in both.
      if (pending_.empty()) break;
      const std::size_t n = std::min(room - written, pending_.size());
      std::memcpy(out + written, pending_.data(), n);
      pending_.remove_prefix(n);
      written += n;
    }
    return written;
  }

  // Starts the same body again for a resend. The content is read anew through the descriptor that
  // is still open, and clearing the old failure means that failure() speaks only of the latest
  // pass.
  bool rewind() {
    stage_ = Stage::Prefix;
    content_offset_ = 0;
    pending_ = {};
    failure_.clear();
    return true;
  }

  // Why reading the content failed, or empty.
  const std::string& failure() const { return failure_; }

 private:
  // Prefix and Content name what next_piece() hands out next. Suffix means that the suffix has
  // been handed out already, so the following call ends the body.
  enum class Stage { Prefix, Content, Suffix, Done };

  // Makes the next run of body bytes pending; empty once all were sent.
  bool next_piece() {
    switch (stage_) {
      case Stage::Prefix:
        pending_ = prefix_;
        stage_ = Stage::Content;
        return true;
      case Stage::Content: {
        // Cannot go below zero, as the offset grows by at most what was left. Empty content goes
        // straight to the suffix, which leaves content_base64 an empty string.
        const std::uint64_t left = content_.size() - content_offset_;
        if (left == 0) {
          pending_ = suffix_;
          stage_ = Stage::Suffix;
          return true;
        }
        // The buffers are made for the first piece and reused afterwards, also after a rewind;
        // empty content never needs them.
        if (raw_.empty()) {
          raw_.resize(PIECE);
          encoded_.resize(PIECE / 3 * 4 + 1);  // EVP_EncodeBlock adds a NUL
        }
        // A file of 200000 bytes goes out as pieces of 196608 and 3392 bytes, encoded to 262144
        // and 4524 characters. Their sum, 266668, is what base64_length(200000) announced. Padding
        // in any piece but the last would break the base64 text.
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, PIECE));
        if (auto read = content_.read(content_offset_, raw_.data(), count); !read) {
          failure_ = read.error();
          return false;
        }
        content_offset_ += count;
        // The returned length leaves out the closing NUL, so that byte never gets into the body.
        const int length = EVP_EncodeBlock(encoded_.data(), raw_.data(), static_cast<int>(count));
        pending_ = std::string_view(reinterpret_cast<const char*>(encoded_.data()), static_cast<std::size_t>(length));
        return true;
      }
      case Stage::Suffix:
      case Stage::Done:
        // Done leads back to Done, so further reads after the end keep returning nothing.
        stage_ = Stage::Done;
        pending_ = {};
        return true;
    }
    return true;
  }

  std::string prefix_;
  std::string suffix_;
  ContentReader content_;
  Stage stage_ = Stage::Prefix;
  std::uint64_t content_offset_ = 0;
  std::vector<unsigned char> raw_;
  std::vector<unsigned char> encoded_;
  // Looks into prefix_, suffix_ or encoded_. A new piece may therefore be encoded only when this
  // is empty, and the object must not be moved while it is being read; send_capture_file() keeps
  // it in place behind a shared_ptr.
  std::string_view pending_;
  std::string failure_;
};

// The capture-file request: keys filename, mime_type, content_base64, title,
// source_url (always null), content_text (only when given), is_private.
std::expected<std::string, ApiError> send_capture_file(const std::string& api_base, const std::string& api_key,
                                                       const std::string& filename, const std::string& mime_type,
                                                       const UploadContent& content, const std::string& title,
                                                       const std::optional<std::string>& content_text, bool is_private,
                                                       const Timeouts& timeouts) {
  // Opened before anything is sent, so a missing or unsuitable file is reported without a request
  // being made.
  auto reader = ContentReader::open(content);
  if (!reader) return std::unexpected(ApiError::api(fmt::format("file read failed: {}", reader.error())));

  nlohmann::ordered_json head = nlohmann::ordered_json::object();
  head["filename"] = filename;
  head["mime_type"] = mime_type;
  // Must remain the last key of `head`: the base64 is written between its two quotes.
  head["content_base64"] = "";
  nlohmann::ordered_json tail = nlohmann::ordered_json::object();
  tail["title"] = title;
  tail["source_url"] = nullptr;
  if (content_text) tail["content_text"] = *content_text;
  tail["is_private"] = is_private;
  // `{"filename":…,"mime_type":…,"content_base64":""}` loses its `"}` and
  // `{"title":…}` its `{`: the base64 goes between the two.
  std::string prefix = compact(head);
  prefix.resize(prefix.size() - 2);
  std::string suffix = compact(tail);
  // The quote closes the base64 string and the comma joins the two halves: `{"title":"x"` becomes
  // `","title":"x"`.
  suffix.replace(0, 1, "\",");

  auto body = std::make_shared<CaptureFileBody>(std::move(prefix), std::move(*reader), std::move(suffix));
  http::StreamBody stream;
  stream.size = body->size();
  // Both callbacks share ownership of the body. It thus lives as long as the stream that is moved
  // into exchange(), and is still here afterwards to be asked for its failure.
  stream.read = [body](char* out, std::size_t room) { return body->read(out, room); };
  stream.rewind = [body] { return body->rewind(); };

  auto response = exchange("POST", endpoint(api_base, "capture-file"), api_key, std::move(stream), timeouts);
  // Looked at before the response, so that a file that could not be read is reported as such,
  // whatever error exchange() made of the aborted body.
  if (!body->failure().empty()) {
    return std::unexpected(ApiError::api(fmt::format("file read failed: {}", body->failure())));
  }
  return new_item_id(success_body(std::move(response)));
}

// `from` is a set of characters, not a substring. Each match becomes one space, so the length
// stays the same and neighbouring matches give several spaces.
std::string replaced(std::string text, std::string_view from) {
  for (char& c : text) {
    if (from.find(c) != std::string_view::npos) c = ' ';
  }
  return text;
}

}  // namespace

std::expected<std::string, ApiError> post_capture_file(const std::string& api_base, const std::string& api_key,
                                                       const std::string& filename, const std::string& mime_type,
                                                       const UploadContent& content, const std::string& title,
                                                       bool is_private, const Timeouts& timeouts) {
  // nullopt leaves content_text out of the request; upload_screenshot() is the call that can fill
  // it.
  return send_capture_file(api_base, api_key, filename, mime_type, content, title, std::nullopt, is_private, timeouts);
}

std::expected<std::string, ApiError> upload_file(const std::string& api_base, const std::string& api_key,
                                                 const std::string& filename, const std::string& mime_type,
                                                 const UploadContent& content, bool is_private,
                                                 const Timeouts& timeouts) {
  return post_capture_file(api_base, api_key, filename, mime_type, content, upload_file_title(filename), is_private,
                           timeouts);
}

std::expected<std::string, ApiError> upload_screenshot(const std::string& api_base, const std::string& api_key,
                                                       const UploadContent& png, const std::string& filename,
                                                       const std::optional<std::string>& recognised_text,
                                                       bool is_private, const Timeouts& timeouts) {
  return send_capture_file(api_base, api_key, filename, "image/png", png, screenshot_title(filename), recognised_text,
                           is_private, timeouts);
}

std::expected<std::string, ApiError> upload_video(const std::string& api_base, const std::string& api_key,
                                                  const std::string& filename, const UploadContent& content,
                                                  bool is_private, const Timeouts& timeouts) {
  // The type and the title both come from the file name; the content is not examined.
  return post_capture_file(api_base, api_key, filename, capture_video_mime(filename), content,
                           capture_video_title(filename), is_private, timeouts);
}

// ---------------------------------------------------------------- upload names

std::string upload_file_title(std::string_view filename) {
  // Cuts at the last dot, so "my-trip_2.final.zip" gives "my trip 2.final". A name without a dot
  // gives an empty title, and so does one whose only dot comes first.
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  return replaced(std::string(filename.substr(0, dot)), "-_");
}

std::string screenshot_title(std::string_view filename) {
  // "shot-12_a.png" gives "shot 12_a": unlike upload_file_title(), this keeps underscores, and it
  // keeps a name without the ending instead of returning nothing.
  if (filename.ends_with(".png")) filename.remove_suffix(4);
  return replaced(std::string(filename), "-");
}

std::string capture_video_title(std::string_view filename) {
  if (filename.ends_with(".mov") || filename.ends_with(".mp4")) filename.remove_suffix(4);
  return replaced(std::string(filename), "-");
}

std::string capture_video_mime(std::string_view filename) {
  // The case of the ending does not matter: "CLIP.MP4" is video/mp4. Every other name, including
  // one without an ending, counts as QuickTime.
  return ascii_lowered(filename).ends_with(".mp4") ? "video/mp4" : "video/quicktime";
}

}  // namespace shotharbor::api
