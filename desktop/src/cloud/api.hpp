#pragma once
// The client of the service's HTTPS JSON API. Each function sends one request
// to "{api_base}/api/v1/..." with the key as a bearer token and answers its
// decoded result or an ApiError. It blocks until the answer is read: call it
// from a task, never the main thread, and hold no lock while it runs (copy
// the base URL and key out of AppState first).
//
//   auto id = api::create_link_item(api_base, api_key, "https://example.com", "Example", false);
//   if (!id) logging::warn(MODULE, "save failed", {{"error", id.error().to_string()}});
//
// Nothing here keeps state, retries or queues: each call uses a fresh
// connection, follows no redirect (the key never travels to another host) and
// bounds what a stuck request does, never a slow one: the connect, a line on
// which bytes stop moving, and the wait for the answer once the request has
// reached the service. A 2xx status means the service has the request: an
// item it created or deleted counts as done whatever its answer's body (an
// HTML page from a proxy, nothing at all); only reads fail on an answer they
// cannot use. The base URL is used as given: one ending in "/" gives a
// double slash.

#include "cloud/api_types.hpp"
#include "util/http_client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shotharbor::api {

// ---------------------------------------------------------------- errors

enum class ApiErrorKind {
  // The request could not be built or sent, the answer could not be read,
  // or a success answer did not decode.
  Request,
  // Any other non-2xx status (a redirect included), or a caller's own error.
  Api,
  // 401: the key was revoked or never valid.
  Unauthorized,
  // 403: a plan limit or a blocked request.
  Forbidden,
  // 429.
  RateLimited,
  // 426: this build is too old for the service.
  UpgradeRequired,
};

struct ApiError {
  ApiErrorKind kind = ApiErrorKind::Request;
  // Request: the client's description ("error sending request for url
  // (...)"); Api and Forbidden: the message. Empty otherwise.
  std::string message;
  // RateLimited: how long the service asks us to wait.
  std::uint64_t retry_after_secs = 0;
  // Request: what actually went wrong, for a debug line; part of neither
  // rendering. Never holds a header value.
  std::string cause;
  // Request: a 2xx status arrived, then its body could not be read. The
  // service has the request; only its answer is lost.
  bool delivered = false;
  // Request: ended by the stall or answer bound once the request was under
  // way: it reached the service and counts as an attempt. A connect that
  // fails or times out does not.
  bool cut_by_bound = false;

  static ApiError request(std::string description, std::string cause = {});
  static ApiError api(std::string message);
  static ApiError unauthorized();
  static ApiError forbidden(std::string message);
  static ApiError rate_limited(std::uint64_t seconds);
  static ApiError upgrade_required();

  // The log rendering: log lines and the error text of most commands.
  std::string to_string() const;

  bool operator==(const ApiError& other) const {
    return kind == other.kind && message == other.message && retry_after_secs == other.retry_after_secs;
  }
};

// The user rendering: notifications and status messages.
std::string user_message(const ApiError& error);

// The descriptions a Request error carries.
inline constexpr std::string_view BUILDER_ERROR = "builder error";
// An answer whose body failed after its status and headers arrived.
inline constexpr std::string_view ANSWER_TOO_LARGE = "The service's answer was too large";
inline constexpr std::string_view ANSWER_CUT_OFF = "The service's answer was cut off";
inline constexpr std::string_view ANSWER_STALLED = "The service's answer stalled";
inline constexpr std::string_view DECODE_ERROR = "error decoding response body";

// What a 429 means when the service gives no usable retry-after.
inline constexpr std::uint64_t DEFAULT_RETRY_AFTER_SECS = 30;

// The ApiError of a non-2xx status and its body text; never fails.
ApiError map_http_status(std::uint16_t status, std::string_view body);
// The ApiError of a non-2xx answer, its body read as text in the charset its
// Content-Type names (a byte-order mark first; UTF-8 when none is known;
// malformed bytes become U+FFFD).
ApiError error_from_response(http::Response response);
// A retry-after value as seconds: decimal digits with an optional "+" and no
// overflow; anything else (missing, a date, "-5", "1.5") is 30.
std::uint64_t retry_after_seconds(std::optional<std::string_view> value);

// ---------------------------------------------------------------- requests

// A request on which fewer bytes than this move (either way) for a whole
// stall bound is stuck, not slow.
inline constexpr std::uint32_t STALL_BYTES = 1024;
// Far above any answer of this API (answers are small JSON objects).
inline constexpr std::size_t MAX_ANSWER_BYTES = 16 * 1024 * 1024;

// What ends a stuck request; tests shorten them. A request whose bytes keep
// moving is never cut, however long its upload takes on a slow line.
struct Timeouts {
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  // Fewer than STALL_BYTES moved in this long, while the request is sent or
  // its answer read, ends it: a service or line that stops must not hold a
  // save (or the sync worker) for ever.
  std::chrono::seconds stall = std::chrono::seconds(60);
  // Once the request has reached the service, its answer must arrive whole
  // within this long: time to store the upload, and an end for an answer
  // that trickles in.
  std::chrono::milliseconds answer = std::chrono::minutes(2);
};

// An upload's bytes: a file read while it is sent (never held in memory
// whole), or bytes the caller already holds, which must outlive the call.
struct FileContent {
  std::filesystem::path path;
};
using UploadContent = std::variant<FileContent, std::string_view>;

// The new item's id; empty when the service answered 2xx but the rest of its
// answer could not be read (the item exists, its id is unknown).
std::expected<std::string, ApiError> create_link_item(const std::string& api_base, const std::string& api_key,
                                                      const std::string& url, const std::string& title, bool is_private,
                                                      const Timeouts& timeouts = {});
std::expected<std::string, ApiError> create_text_item(const std::string& api_base, const std::string& api_key,
                                                      const std::string& content, const std::string& title,
                                                      bool is_private, const Timeouts& timeouts = {});

// POST capture-file, the body's base64 produced from the content while it is
// sent. `filename` is sent unchanged. A file that cannot be read (or that
// shrinks while it is sent) fails with Api "file read failed: ...".
std::expected<std::string, ApiError> post_capture_file(const std::string& api_base, const std::string& api_key,
                                                       const std::string& filename, const std::string& mime_type,
                                                       const UploadContent& content, const std::string& title,
                                                       bool is_private, const Timeouts& timeouts = {});
// post_capture_file titled upload_file_title(filename).
std::expected<std::string, ApiError> upload_file(const std::string& api_base, const std::string& api_key,
                                                 const std::string& filename, const std::string& mime_type,
                                                 const UploadContent& content, bool is_private,
                                                 const Timeouts& timeouts = {});
// A PNG titled screenshot_title(filename); `recognised_text`, when given
// (even empty), is sent as the item's text.
std::expected<std::string, ApiError> upload_screenshot(const std::string& api_base, const std::string& api_key,
                                                       const UploadContent& png, const std::string& filename,
                                                       const std::optional<std::string>& recognised_text,
                                                       bool is_private, const Timeouts& timeouts = {});
// post_capture_file with capture_video_mime and capture_video_title of the name.
std::expected<std::string, ApiError> upload_video(const std::string& api_base, const std::string& api_key,
                                                  const std::string& filename, const UploadContent& content,
                                                  bool is_private, const Timeouts& timeouts = {});

// A 429 here carries the retry-after the service sends.
std::expected<CapabilitiesResponse, ApiError> fetch_capabilities(const std::string& api_base,
                                                                 const std::string& api_key,
                                                                 const Timeouts& timeouts = {});
// Every item the service answers, in its order, even beyond `limit`.
std::expected<std::vector<HistoryItem>, ApiError> get_recent_items(const std::string& api_base,
                                                                   const std::string& api_key, std::uint32_t limit,
                                                                   const Timeouts& timeouts = {});
std::expected<LibraryStats, ApiError> get_library_stats(const std::string& api_base, const std::string& api_key,
                                                        const Timeouts& timeouts = {});
// DELETE items/{id}, the id percent-encoded as one path segment. A 404
// counts as deleted, and so does a 2xx whose answer cannot be read. An empty id is refused before anything is sent.
std::expected<void, ApiError> delete_item(const std::string& api_base, const std::string& api_key,
                                          const std::string& item_id, const Timeouts& timeouts = {});

// The request sequence every endpoint shares, for the requests that live
// beside the commands that use them (ask, transcribe). `path` follows
// "/api/v1/". A 2xx answer's body comes back whole for the caller to decode
// (failing with DECODE_ERROR); any other status is its ApiError. A 2xx whose
// body cannot be read is a Request error marked `delivered`.
std::expected<std::string, ApiError> get_json(const std::string& api_base, const std::string& api_key,
                                              std::string_view path, const Timeouts& timeouts = {});
std::expected<std::string, ApiError> post_json(const std::string& api_base, const std::string& api_key,
                                               std::string_view path, const nlohmann::ordered_json& body,
                                               const Timeouts& timeouts = {});

// ---------------------------------------------------------------- upload names

// The name before its last ".", "-" and "_" as spaces: "my_notes-v2.final.pdf"
// gives "my notes v2.final"; a name without a "." (or only a leading one) gives "".
std::string upload_file_title(std::string_view filename);
// Without a final ".png", "-" as spaces, "_" kept: "desktop-capture-17.png"
// gives "desktop capture 17".
std::string screenshot_title(std::string_view filename);
// Without a final ".mov" or ".mp4" (lower case only), "-" as spaces.
std::string capture_video_title(std::string_view filename);
// "video/mp4" for a name ending ".mp4" in any case, else "video/quicktime".
std::string capture_video_mime(std::string_view filename);

}  // namespace shotharbor::api

template <>
struct fmt::formatter<shotharbor::api::ApiError> : fmt::formatter<std::string_view> {
  auto format(const shotharbor::api::ApiError& error, format_context& context) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), context);
  }
};
